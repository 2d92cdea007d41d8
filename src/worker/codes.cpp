/*
 * Turns codes into the names the window looks up, and HTTP failure kinds into codes. Names are
 * found by position alone, so a Code added, moved or removed needs the same change in the table;
 * one name too few still compiles and leaves the last code empty.
 */
#include "worker/codes.h"

namespace agent {

namespace {

// In the order of Code; ui/codes.js has the same names.
constexpr std::array<std::string_view, static_cast<size_t>(Code::count)> kNames = {
    "",
    "offline.connect",
    "offline.dns",
    "offline.timeout",
    "offline.tls",
    "offline.reply",
    "offline.other",
    "credentials.invalid",
    "journal.write",
    "download.type",
    "download.address",
    "download.gone",
    "download.denied",
    "download.busy",
    "download.refused",
    "download.failed",
    "order.unusable",
    "print.no_printer",
    "print.failed",
    "print.stopped",
    "print.waiting",
    "print.unconfirmed",
    "print.interrupted",
    "print.awaiting_server",
    "print.given_up",
    "print.printed_after_all",
    "print.cancelled_after_all",
    "flip.turn",
    "flip.timeout",
    "order.already_handled",
    "order.rejected",
    "order.cancelled_on_website",
};

}  // namespace

std::string_view codeName(Code code) {
  auto i = static_cast<size_t>(code);
  // Code::downloadFailed is 15 and gives "download.failed"; Code::count, one past the end, gives
  // an empty view.
  return i < kNames.size() ? kNames[i] : std::string_view();
}

Code offlineCode(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connect: return Code::offlineConnect;
    case ErrorKind::dns: return Code::offlineDns;
    case ErrorKind::timeout: return Code::offlineTimeout;
    case ErrorKind::tls: return Code::offlineTls;
    case ErrorKind::reply: return Code::offlineReply;
    // With no default label, compilers can warn when a new ErrorKind is not handled here.
    case ErrorKind::unknown: break;
  }
  return Code::offlineOther;
}

}  // namespace agent
