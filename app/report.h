// Where the extractors' results go.
//
// The extractors report two things: a picture written whole (report_done,
// called once its file is complete and closed under its final name) and a
// failure (errormes, app/status.h). The dialogue renders them as its
// console lines ("done > NAME"); the command line renders them in its own
// way. The extractors never know which front end runs them.
#ifndef HALVORN_APP_REPORT_H
#define HALVORN_APP_REPORT_H

// A picture file written whole under name, the name as the extractor
// formatted it (relative to the output folder).
void report_done(const char *name);

#endif
