// DesktopError and DesktopResult by name only, for a header that declares functions failing with
// them: the complete types are in error.hpp, which the sources that make, pass on or read a
// result include.
#pragma once

namespace vok_core {
class GeneralError;
template <class T, class E>
class Expected;
}  // namespace vok_core

namespace vok_desktop {

using DesktopError = vok_core::GeneralError;

template <class T>
using DesktopResult = vok_core::Expected<T, DesktopError>;

}  // namespace vok_desktop
