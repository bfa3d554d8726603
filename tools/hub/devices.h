// The hub's fleet: which devices it serves, read from `--device NAME=HOST:PORT[,listen=ADDR:PORT]`
// options and from a devices file (`--devices FILE`), and what changed between two readings of that
// file (SIGHUP).
//
// Build: tools/hub/devices.cmake defines the static library `teskimgnet_hub_devices` (include it from
// tools/hub/CMakeLists.txt; it needs nothing but the standard library). Unit tests:
// tests/unit/hub_devices_test.cpp.
//
// Devices file, one device a line:
//
//   # a comment; blank lines are allowed
//   NAME HOST:PORT [native-listen ADDR:PORT]   # a comment may end a line too
//
// A name becomes a URL path (/d/NAME/), so it is 1 to 64 of [A-Za-z0-9._-], starting with a letter or
// digit. Names are unique ignoring case (two names a browser's user could confuse are refused), and so
// are servers (HOST:PORT as written: a device's server takes one client at a time) and native listen
// addresses. HOST is a DNS name, an IPv4 address or a bracketed IPv6 address ([::1]:2002); ports are
// 1 to 65535.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t kHubDeviceNameMax = 64;
// A devices file larger than this is refused rather than read (it is a short hand-written list).
inline constexpr size_t kHubDevicesFileMax = 1 << 20;

struct HubEndpoint {
    std::string host;  // as written, without the brackets of an IPv6 address
    uint16_t port = 0; // 0: not given (only for HubDevice::listen)
    bool operator==(const HubEndpoint&) const = default;
};

struct HubDevice {
    std::string name;
    HubEndpoint server;  // the device's teskimgnetsrv
    HubEndpoint listen;  // the native listen address for this device; port 0 when it has none
    bool operator==(const HubDevice&) const = default;
};

using HubDeviceList = std::vector<HubDevice>;

// What a re-read of the devices file changes: names new in `after`, names gone from it, and names
// kept whose server or listen address differ (the new entry). Each in the order of its list.
struct HubDeviceDiff {
    HubDeviceList added;
    HubDeviceList removed;
    HubDeviceList changed;
    bool empty() const { return added.empty() && removed.empty() && changed.empty(); }
};

// Whether `name` is in the safe set above.
bool hubdev_valid_name(std::string_view name);

// "HOST:PORT" into *out; false with a message in *err.
bool hubdev_parse_endpoint(std::string_view text, HubEndpoint* out, std::string* err);
// "HOST:PORT" again, with brackets around an IPv6 host.
std::string hubdev_endpoint_text(const HubEndpoint& ep);

// The value of one --device option, "NAME=HOST:PORT[,listen=ADDR:PORT]".
bool hubdev_parse_option(std::string_view arg, HubDevice* out, std::string* err);
// A device as a --device value (for logs and messages).
std::string hubdev_option_text(const HubDevice& dev);

// One line of a devices file. Returns 1 with *out set for a device, 0 for a blank or comment line,
// -1 with a message in *err.
int hubdev_parse_line(std::string_view line, HubDevice* out, std::string* err);

// Appends dev to *list unless its name (ignoring case), server or listen address is already there.
bool hubdev_add(HubDeviceList* list, HubDevice dev, std::string* err);

// The whole text of a devices file; messages read "SOURCE:LINE: ...". An empty list is allowed (a
// fleet being set up); *out is only changed on success.
bool hubdev_parse_text(std::string_view text, const std::string& source, HubDeviceList* out, std::string* err);
// Reads and parses the file at path.
bool hubdev_read_file(const std::string& path, HubDeviceList* out, std::string* err);

// What changed between two valid lists (names compared exactly: a valid list has no two names that
// differ only in case).
HubDeviceDiff hubdev_diff(const HubDeviceList& before, const HubDeviceList& after);
