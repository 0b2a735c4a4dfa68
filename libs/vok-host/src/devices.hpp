// The push and device methods ("push_key", "push_add", "push_remove", "push_devices",
// "push_here", "devices_signed_in", "device_sign_out"): each calls one operation of the
// host's notifier (notify/notifier.hpp), which keeps the push subscriptions, the devices
// signed in with a code and the sending. Their rows are `Conversations::device_rows`.
#pragma once
