// The one compiled copy of the JSON values' classes (see value.hpp).
#include "vok_core/json/value.hpp"

VOK_JSON_INSTANCES(template);
