// The disc writer's run for halvorn-insert, and the patches of --patch.
//
// insert_write runs disc_write_patched for SOURCE and the plan's patches
// into output (none: only the patches are made), and with a patch_dir
// writes there, from the writer's report, what a user needs to make the
// patched disc from a dump of their own:
//   NAME.xdelta  for each file of SOURCE that changes: VCDIFF with window
//                checksums (disc/vcdiff.h), COPY of its unchanged bytes
//                and the new bytes of its changed sectors. NAME is the
//                file's name without its extension ("disc (Track 1)",
//                "disc"), for a folder tree its disc path with "_" for
//                "/" ("GAME_ITEM.GRP"); from a CHD the files are its
//                tracks, "NAME (Track 1).bin" after the CHD's name
//   NAME.ppf     for a sheet or a CHD with a changed data track, NAME
//                after the sheet or the CHD: PPF 3.0 (disc/ppf.h) with
//                offsets in that track
//   NAME.cue     the sheet of the patched image (a sheet: SOURCE's own,
//                whose files keep their names; a CHD: the track files as
//                named above)
//   patch.txt    size, CRC-32, MD5 and SHA-1 of every file the patches
//                apply to and of its patched form, the pictures changed,
//                and the commands that apply the patches; LF line ends,
//                nothing that depends on the run, the OUTPUT name or the
//                folders the files were in
// An insertion that changes nothing writes patch.txt alone, saying so.
// DIR must not exist unless force is set (then it must be a folder; files
// of the same names are replaced, others left), and it is neither SOURCE
// nor inside it. The files are written in a temporary folder beside DIR
// and moved in when every one is whole.
//
// Returns IW_OK, IW_REFUSED (a usage-level refusal) or IW_IO, with *why a
// whole message ("PATH: cause").
#ifndef HALVORN_APP_INSERT_PATCH_H
#define HALVORN_APP_INSERT_PATCH_H

#include <string>

#include "app/insert.h"
#include "disc/image_write.h"

int insert_write(const std::string &source, const InsertPlan &plan, const std::string &output,
                 const std::string &patch_dir, bool force, bool dry_run, DiscWriteReport *report, std::string *why);

#endif
