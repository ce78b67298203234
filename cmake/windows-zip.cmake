# Packs the Windows release archive (cmake -P, from the target windows-zip):
# installs the build BUILD into a staging folder NAME, gives every file and
# folder the time TIME (seconds since 1970) and zips them with ZIP in the
# order of their names into BUILD/NAME.zip, times in UTC and without the
# owner and the access and change times that would differ between machines.
set(stage ${BUILD}/windows-zip)
file(REMOVE_RECURSE ${stage} ${BUILD}/${NAME}.zip)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${stage}/${NAME}
  RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "windows-zip: the installation into ${stage} failed")
endif()
file(GLOB_RECURSE entries RELATIVE ${stage} LIST_DIRECTORIES true ${stage}/${NAME}/*)
list(APPEND entries ${NAME})
list(SORT entries)
execute_process(COMMAND touch -h -d @${TIME} ${entries} WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "windows-zip: touch failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${ZIP} -X -q -9 ${BUILD}/${NAME}.zip ${entries}
  WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "windows-zip: zip failed")
endif()
message(STATUS "windows-zip: ${BUILD}/${NAME}.zip")
