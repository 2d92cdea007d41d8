#pragma once

// The stable codes of the agent's own sentences that reach the window: the snapshot sends each
// beside its English sentence (`last_err_code`, `journal_err_code`, an order's `message_code`, a
// failed order's `reason_code` in today's list), and the window shows the shop keeper's language
// by it. ui/codes.js is the window's table of them: every code here has its entry there, and its
// sentence in each language's table (ui/i18n/). A sentence is given its code where it is written.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent {

enum class Code : uint8_t {
  none,  // no sentence, or one without a code of its own
  // Why the portal could not be reached, by what the HTTP client knew of the failure.
  offlineConnect,
  offlineDns,
  offlineTimeout,
  offlineTls,
  offlineReply,
  offlineOther,
  credentialsInvalid,
  journalWrite,
  // An order's message.
  downloadType,
  downloadAddress,
  downloadGone,
  downloadDenied,
  downloadBusy,
  downloadRefused,
  downloadFailed,
  orderUnusable,
  printNoPrinter,
  printFailed,
  printStopped,
  printWaiting,
  printUnconfirmed,
  printInterrupted,
  printAwaitingServer,
  printGivenUp,
  printedAfterAll,
  printCancelledAfterAll,
  flipTurn,
  flipTimeout,
  orderAlreadyHandled,
  orderRejected,
  orderCancelledOnWebsite,
  count,  // not a code: the number of them
};

// The code's name as the window knows it ("download.failed"); empty for none.
std::string_view codeName(Code code);

// Why a poll or a shop refresh did not reach the portal, as the code of its sentence.
Code offlineCode(ErrorKind kind);

// One of the agent's sentences for the shop keeper, with its code.
struct Sentence {
  std::string text;
  Code code = Code::none;
};

}  // namespace agent
