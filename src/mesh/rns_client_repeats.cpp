/*
 * Sends one request and polls its receipt until the answer is ready, the request fails or the time
 * budget is spent. Until an answer begins, a round may replace a lost link or repeat the packet,
 * and both draw on one count of tries.
 */
#include "mesh/rns_client_repeats.h"

#include <algorithm>

namespace murelin::rns_client {

namespace {

bool answer_begun(rns::RequestStatus status) {
  return status == rns::RequestStatus::RECEIVING || status == rns::RequestStatus::READY ||
         status == rns::RequestStatus::DELIVERED;
}

// A link on which an answer that has not begun is not coming any more.
bool link_lost(const rns::Link& link) {
  const rns::LinkStatus status = link.status();
  return status == rns::LinkStatus::STALE || status == rns::LinkStatus::CLOSED || link.path_moved();
}

}  // namespace

RepeatedRequest request_with_repeats(std::shared_ptr<rns::Link>& link, const std::string& path, const Value& payload,
                                     double timeout, const SleepFunction& sleep, const LinkOpener& reopen,
                                     double poll) {
  double waited = 0;
  // Given to reopen as well, so sleeps spent opening a link use up the same timeout: of 30 seconds
  // with 12 slept, 18 remain.
  const SleepFunction counted = [&](double seconds) {
    waited += seconds;
    sleep(seconds);
  };
  RepeatedRequest result;
  result.receipt = link->request(path, payload, timeout);
  result.tries = 1;
  double since_send = 0;
  while (waited < timeout) {
    const rns::RequestStatus status = result.receipt->status();
    if (status == rns::RequestStatus::READY || status == rns::RequestStatus::DELIVERED) break;
    // Tested before FAILED, so a request that failed along with its link can still go out on a new
    // one.
    if (!answer_begun(status) && link_lost(*link)) {
      if (!reopen || result.tries >= REQUEST_TRIES) break;
      std::shared_ptr<rns::Link> fresh = reopen(timeout - waited, counted);
      if (!fresh || fresh->status() != rns::LinkStatus::ACTIVE) {
        if (fresh) fresh->teardown();
        break;
      }
      link->teardown();
      link = std::move(fresh);
      // Gets at least one poll of time, even when reopening used up the budget.
      result.receipt = link->request(path, payload, std::max(timeout - waited, poll));
      ++result.tries;
      since_send = 0;
      continue;
    }
    if (status == rns::RequestStatus::FAILED) break;
    // A repeat that returns false costs no try and leaves since_send as it is, so the next round
    // asks again.
    if (status == rns::RequestStatus::SENT && since_send >= link->request_repeat_interval() &&
        result.tries < REQUEST_TRIES && link->repeat_request(*result.receipt)) {
      ++result.tries;
      since_send = 0;
    }
    counted(poll);
    since_send += poll;
  }
  return result;
}

}  // namespace murelin::rns_client
