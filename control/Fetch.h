// SPDX-License-Identifier: MIT
// What a FetchNewMessages in progress keeps beside the shared connection record.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "control/Pop3Mail.h"
#include "control/store/MailStore.h"

namespace mirvo {

struct Pop3Mail::FetchRecord {
  std::unique_ptr<store::MailStore> store;
  // The server's listing, in its order, each unique id once (its first message).
  std::vector<std::int64_t> listedNumbers;
  std::vector<std::string> listedUids;
  // The unique ids of the messages the batch retrieves, by batch position from 1.
  std::vector<std::string> fetchUids;
  // The message numbers of the store's batch, in the order accepted.
  std::deque<std::int16_t> batchNumbers;
  // Messages made durable whose MessageStored is still to be raised, in order.
  struct Durable {
    std::int16_t number;
    std::string uid;
    std::string path;
  };
  std::deque<Durable> unannounced;
  bool stopped = false;  // the store failed: nothing more is delivered or deleted
};

}  // namespace mirvo
