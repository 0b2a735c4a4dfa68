// The models an OpenAI or Anthropic key may use, as the vendor lists them: GET
// "{base}/models" with the key (OpenAI: a bearer token on OPENAI_BASE_URL, else
// https://api.openai.com/v1; Anthropic: "x-api-key" and "anthropic-version" on
// ANTHROPIC_BASE_URL, else https://api.anthropic.com/v1, asking for up to 1000 models), under
// the limits and the cache of every model list of the catalog, each outcome kept by the
// provider, the address and the key's BLAKE3 fingerprint (never the key). A key is sent over
// "https://" and to this computer only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vok_model/catalog/list_error.hpp"

namespace vok_model::catalog {

using VendorList = ModelList;

// The ids the vendor answers in its order, or the failure: "not reachable", "models: HTTP
// {status}", "models: not a model list", or "models: the key is not sent to {address}" (client)
// for a plain "http://" address off this computer. `provider` is "openai" or "anthropic".
VendorList vendor_models(std::string_view provider, const std::string& key);

}  // namespace vok_model::catalog
