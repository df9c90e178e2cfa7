/*
 * program_output.h - what a failed program said, for a message.
 *
 * A mount program's standard error says why it failed ("mount.nfs: access
 * denied by server"). Callers get its first lines with the failure's exit
 * status; no secret the run was given (a password in "PASSWD", a "pass=" option
 * the program echoes) may appear in them.
 */
#ifndef ZELK_SRC_PROGRAM_OUTPUT_H
#define ZELK_SRC_PROGRAM_OUTPUT_H

#include <string>
#include <string_view>
#include <vector>

namespace zelk::detail {

/* How many lines of a program's standard error a message carries, and how long each may be. */
constexpr size_t kStderrLines = 3;
constexpr size_t kStderrLineLength = 200;

/* The first kStderrLines lines of captured that hold more than blanks, each cut
 * to kStderrLineLength, joined with "; ". Every occurrence of a secret and every
 * value of a password option ("pass=", "password=", "password2=") is replaced by
 * "***" first; control characters are shown as "\xNN". When cut (the capture
 * ended before the program's output did), the last, unfinished line is left out,
 * so that no part of a secret cut in two can remain. */
std::string stderrSummary(std::string_view captured, bool cut, const std::vector<std::string_view> &secrets);

/* "NAME exited with status N", or for result -1 the platform's account
 * (platformText: "... still running after 120 s ...") or "NAME did not end
 * normally"; then ": " and summary when there is one. NAME is the program's file
 * name without its folder. */
std::string programFailureText(const std::string &program, int result, const std::string &platformText,
                               const std::string &summary);

/* The program as every note and message names it: the file started (below the
 * system root) by its fixed path, the one it has on an appliance ("/bin/mount"),
 * so that no line shows the root and another not. */
std::string programShownAs(const std::string &started);
/* text with the file started, where it is named, shown as programShownAs says. */
std::string withProgramShown(const std::string &text, const std::string &started);
/* "running NAME ARG...": the note of a run, argv[0] left out for NAME. */
std::string runNote(const std::string &started, const std::vector<std::string> &argv);
/* "NAME exited with status N" or NAME's failure (programFailureText's account
 * with the full NAME), and ": " summary when there is one: the note of an end. */
std::string endNote(const std::string &started, int result, const std::string &platformText,
                    const std::string &summary);

} // namespace zelk::detail

#endif /* ZELK_SRC_PROGRAM_OUTPUT_H */
