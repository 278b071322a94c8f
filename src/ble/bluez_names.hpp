#pragma once
// The names of BlueZ's D-Bus API that the central (bluez_central.cpp) and
// the fake BlueZ of the simulator both speak.
namespace qzbp::bluez {

inline constexpr const char* BLUEZ = "org.bluez";
inline constexpr const char* OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* ADAPTER = "org.bluez.Adapter1";
inline constexpr const char* DEVICE = "org.bluez.Device1";
inline constexpr const char* SERVICE = "org.bluez.GattService1";
inline constexpr const char* CHARACTERISTIC = "org.bluez.GattCharacteristic1";
inline constexpr const char* DESCRIPTOR = "org.bluez.GattDescriptor1";
inline constexpr const char* CCC_UUID = "00002902-0000-1000-8000-00805f9b34fb";

}  // namespace qzbp::bluez
