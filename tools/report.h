// How the ozsync command says what went wrong, and with which exit status:
// one voice for every subcommand.
#pragma once

#include <string>

namespace ozcli {

// Exit status: 0 success, 1 refused by the library or the broker (and no
// record, a link not up), 2 usage error, 3 any other failure.
enum Exit { kOk = 0, kRefused = 1, kUsage = 2, kFailed = 3 };

// One line on stderr: "ozsync: message", or "ozsync fleet: message" with
// who = "fleet".
void complain(const std::string &message, const char *who = nullptr);

// What the caller asked of the state: the broker's refusal reads differently.
enum class Asked { kRead, kWrite };

// A result of the library or the host in words: the library's own refusals
// are 1 and -1, other negative results errno values of the state service.
std::string describe(int result, Asked asked);
// A refusal, by the library or by the broker (not authorized), exits 1.
int exit_for(int result);

// Writes text on stdout and flushes; false, with the reason told, when it
// cannot.
bool write_out(const std::string &text);

}  // namespace ozcli
