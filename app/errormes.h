// The one reporter that turns status codes (base/status.h) into words.
//
// Reports code on standard output with label and says whether to stop.
// Returns code unchanged (printing nothing) when it is -1 or above;
// otherwise prints "Error!  " and the code's message and returns -1.
// A labelled code with a null label is reported as a bad argument of
// errormes itself. Never fails. The command line renders it through
// app/report.h instead.
#ifndef HALVORN_APP_ERRORMES_H
#define HALVORN_APP_ERRORMES_H

int errormes(int code, const char *label);

#endif
