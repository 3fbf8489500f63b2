#pragma once
// Whether the environment names a D-Bus session bus: its address, or the user's bus socket in the
// runtime folder. Asked before GLib's session bus, which without either would autolaunch one and fork
// dbus-launch on every try.

namespace vory::platform {

bool session_bus_named();

}  // namespace vory::platform
