/*
 * Turns results into words and exit statuses, and writes messages and output. describe and
 * exit_for must agree on what a refusal is: a positive result, -1 or -EACCES.
 */
#include "tools/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ozcli {

void complain(const std::string &message, const char *who) {
  if (who)
    fprintf(stderr, "ozsync %s: %s\n", who, message.c_str());
  else
    fprintf(stderr, "ozsync: %s\n", message.c_str());
}

std::string describe(int result, Asked asked) {
  // On Linux -1 is also -EPERM, so it is caught before strerror.
  if (result > 0 || result == -1)
    return "refused by the library (result " + std::to_string(result) + ")";
  if (result == -EACCES)
    return asked == Asked::kRead ? "the broker does not let this client read it"
                                 : "refused by the broker: this client is not authorized";
  return strerror(-result);
}

int exit_for(int result) {
  if (result == 0) return kOk;
  return result > 0 || result == -1 || result == -EACCES ? kRefused : kFailed;
}

bool write_out(const std::string &text) {
  // fwrite may only fill the buffer; a full disk can first show at the flush.
  if (fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0)
    return true;
  complain(std::string("cannot write: ") + strerror(errno));
  return false;
}

}  // namespace ozcli
