// The device folder: where attached instruments appear as Unix-domain stream sockets.
//
// The folder is $VERODOVE_USB_DIR if set, else "usb" in the runtime base folder
// ($XDG_RUNTIME_DIR/veRodove/usb, else /tmp/veRodove-<uid>/usb; platform/runtime_base_folder.h).
// The folder, and the base folder when it is not named by $VERODOVE_USB_DIR, is made or refused
// by EnsurePrivateFolder (platform/private_folder.h), so that another user cannot plant
// instruments. A device path is a socket's file name in the
// folder (no folder part).
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/usb_errors.h"

namespace trlab {

// Resolves the device folder from the environment, creating it when missing. Returns
// kUsbErrorAccessDenied (and leaves `folder` empty, with `error` saying why) when it cannot be
// created or is refused.
UsbError UsbDeviceFolder(std::filesystem::path& folder, std::string& error);

// The socket file names of the folder, in name order (no other kinds of file).
UsbError UsbEnumerateDeviceFolder(const std::filesystem::path& folder,
                                  std::vector<std::string>& names);

// True when `name` may name a device in the folder: not empty, no '/', not "." or "..",
// no NUL byte.
bool UsbIsValidDeviceName(const std::string& name);

// Connects to the socket `name` in `folder`; returns the connected (non-blocking) socket or -1 with
// `error` set (kUsbErrorFileNotFound when there is no such socket, kUsbErrorDeviceNotConnected
// when nobody listens on it). Works for folders longer than a socket address can hold.
int UsbConnectDeviceSocket(const std::filesystem::path& folder, const std::string& name,
                           UsbError& error);

// Creates a listening socket `name` in `folder` (removing a stale socket file of that name
// first); returns it or -1 with errno set. Used by programs that act as an instrument.
int UsbListenDeviceSocket(const std::filesystem::path& folder, const std::string& name);

}  // namespace trlab
