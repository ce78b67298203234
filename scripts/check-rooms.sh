#!/bin/sh
# check-rooms.sh [SOURCE_DIR]: every file of a room includes only its own
# room and the rooms below it (docs/architecture.md). Prints each include
# that breaks the rule, "FILE: includes ROOM/NAME", and exits 1 when there
# is one; 0 otherwise. The build runs it before the program is linked, and
# ctest runs it as a test. System calls belong to platform/ alone: a file
# of another room that includes a header of the system's calls (POSIX or
# Windows) is told too, "FILE: includes <NAME>".
src="${1:-$(dirname "$0")/..}"
status=0
# room: the rooms its files may include, itself first.
for rule in "base:base" \
            "platform:platform base" \
            "disc:disc platform base" \
            "image:image base" \
            "extract:extract image base" \
            "sprites:sprites image base" \
            "app:app extract sprites image disc platform base"; do
  room="${rule%%:*}"
  allowed="${rule#*:}"
  [ -d "$src/$room" ] || continue
  for f in "$src/$room"/*.cpp "$src/$room"/*.h; do
    [ -f "$f" ] || continue
    # The quoted includes name their room as the first folder.
    for inc in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f"); do
      to="${inc%%/*}"
      [ "$to" = "$inc" ] && to="$room"
      ok=0
      for a in $allowed; do [ "$a" = "$to" ] && ok=1; done
      if [ "$ok" = 0 ]; then
        echo "${f#"$src"/}: includes $inc, but $room may include only: $allowed"
        status=1
      fi
    done
    [ "$room" = platform ] && continue
    for inc in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/\1/p' "$f"); do
      case "$inc" in
      unistd.h|fcntl.h|dirent.h|poll.h|pthread.h|termios.h|sys/*|windows.h|winioctl.h|io.h|direct.h)
        echo "${f#"$src"/}: includes <$inc>, but only platform may make system calls"
        status=1 ;;
      esac
    done
  done
done
exit $status
