// The message encryption of Web Push with its two random inputs given: the ephemeral key pair
// (its private scalar and uncompressed public point) and the salt. `push::seal` draws both and
// calls it; the tests give the inputs of the published example and compare the body byte for
// byte.
#pragma once

#include <string>
#include <string_view>

#include "vok_host/web_push.hpp"

namespace vok_host::push {

PushResult<std::string> seal_with(std::string_view p256dh, std::string_view auth,
                                  std::string_view plaintext, std::string_view as_private,
                                  std::string_view as_public, std::string_view salt);

}  // namespace vok_host::push
