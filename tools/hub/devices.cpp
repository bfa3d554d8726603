// The fleet's configuration: --device options, the devices file, and the difference of two readings.
#include "devices.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

// Returns false so that a parser can store its message and give up in one return statement. With a
// null err the message is dropped and the result is the same.
bool hubdev_fail(std::string* err, std::string msg) {
    if (err) *err = std::move(msg);
    return false;
}

// Plain ASCII ranges rather than isalnum: the result doesn't depend on the locale, and bytes above
// 127 are refused whether char is signed or not.
bool hubdev_is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hubdev_is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A DNS name or an IPv4 address: letters, digits, dots and hyphens, no empty label.
bool hubdev_valid_hostname(std::string_view host) {
    // With a dot at either end refused here, the loop below only has to look for two dots in a row
    // to rule out every empty label.
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
    char prev = 0;
    for (char c : host) {
        if (!hubdev_is_alnum(c) && c != '-' && c != '.') return false;
        if (c == '.' && prev == '.') return false;
        prev = c;
    }
    return true;
}

// The inside of [...]: hex digits and colons (and dots for an embedded IPv4 address), at least one colon.
bool hubdev_valid_ipv6(std::string_view host) {
    // The shortest text, "::", has 2 characters; 45 fits a full address that ends in a dotted IPv4
    // part. A zone suffix such as %eth0 is refused because '%' is not in the accepted set.
    if (host.size() < 2 || host.size() > 45) return false;
    if (host.find(':') == std::string_view::npos) return false;
    return std::all_of(host.begin(), host.end(), [](char c) { return hubdev_is_hex(c) || c == ':' || c == '.'; });
}

// A decimal port 1..65535, no sign, no spaces.
bool hubdev_parse_port(std::string_view text, uint16_t* out) {
    // Five digits at most keep v at or below 99999, so the multiplication can't overflow before
    // the range check. Leading zeros are accepted: "00080" gives 80.
    if (text.empty() || text.size() > 5) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v < 1 || v > 65535) return false;
    *out = uint16_t(v);
    return true;
}

char hubdev_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The sizes must be compared first: std::equal reads as many characters of b as a has.
bool hubdev_same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                               [](char x, char y) { return hubdev_lower(x) == hubdev_lower(y); });
}

std::string hubdev_quote(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string hubdev_name_error(std::string_view name) {
    if (name.empty()) return "a device needs a name";
    return "device name " + hubdev_quote(name) +
           " is not 1 to 64 of letters, digits, '.', '_' or '-' starting with a letter or digit";
}

// Splits a line into whitespace-separated words, up to a word that starts a comment.
std::vector<std::string_view> hubdev_words(std::string_view line) {
    // The words are views into line, so they stay valid only as long as its text does. Carriage
    // return counts as a separator, which lets files with CRLF line ends parse the same way.
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        // A '#' starts a comment only at the beginning of a word: "cam #1" yields one word, while
        // "cam#1" stays whole and is left for the name check to refuse.
        if (i >= line.size() || line[i] == '#') break;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

}  // namespace

bool hubdev_valid_name(std::string_view name) {
    // The empty test has to come before front(), which is undefined on an empty view. Requiring a
    // letter or digit first also keeps out "." and "..", which have a special meaning in a URL
    // path.
    if (name.empty() || name.size() > kHubDeviceNameMax || !hubdev_is_alnum(name.front())) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return hubdev_is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool hubdev_parse_endpoint(std::string_view text, HubEndpoint* out, std::string* err) {
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:2002" close is 4, so the host is the 3 characters from 1, "::1", and the port
        // starts at 6. The test for close + 1 catches "[::1]" with nothing after the bracket.
        size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return hubdev_fail(err, hubdev_quote(text) + " is not [IPV6]:PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (!hubdev_valid_ipv6(host)) return hubdev_fail(err, hubdev_quote(host) + " is not an IPv6 address");
    } else {
        // Splitting at the last colon leaves any earlier one in host. "::1:2002" thus gives host
        // "::1", and the check below asks for brackets instead of guessing where the address ends.
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return hubdev_fail(err, hubdev_quote(text) + " is not HOST:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return hubdev_fail(err, hubdev_quote(text) + ": an IPv6 address goes in brackets, [ADDR]:PORT");
        if (!hubdev_valid_hostname(host)) return hubdev_fail(err, hubdev_quote(host) + " is not a host name or address");
    }
    // Both forms meet here, so an empty port, as in "host:", is refused for either. *out is
    // written only after this last check.
    uint16_t p = 0;
    if (!hubdev_parse_port(port, &p)) return hubdev_fail(err, "port " + hubdev_quote(port) + " is not 1 to 65535");
    *out = HubEndpoint{std::string(host), p};
    return true;
}

std::string hubdev_endpoint_text(const HubEndpoint& ep) {
    // A colon is enough to tell IPv6, since hubdev_valid_hostname accepts none; the text produced
    // parses back to the same endpoint.
    bool v6 = ep.host.find(':') != std::string::npos;
    return (v6 ? "[" + ep.host + "]" : ep.host) + ":" + std::to_string(ep.port);
}

bool hubdev_parse_option(std::string_view arg, HubDevice* out, std::string* err) {
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return hubdev_fail(err, hubdev_quote(arg) + " is not NAME=HOST:PORT[,listen=ADDR:PORT]");
    HubDevice dev;
    dev.name = std::string(arg.substr(0, eq));
    if (!hubdev_valid_name(dev.name)) return hubdev_fail(err, hubdev_name_error(dev.name));
    std::string_view rest = arg.substr(eq + 1);
    // Without a comma this is npos, and substr(0, npos) below takes the whole rest as the server.
    size_t comma = rest.find(',');
    std::string sub;
    if (!hubdev_parse_endpoint(rest.substr(0, comma), &dev.server, &sub))
        return hubdev_fail(err, "device " + hubdev_quote(dev.name) + ": " + sub);
    if (comma != std::string_view::npos) {
        // Everything after the first comma belongs to the listen part, so a further ",x" ends up
        // in its port text and is refused there.
        std::string_view extra = rest.substr(comma + 1);
        constexpr std::string_view kListen = "listen=";
        if (extra.substr(0, kListen.size()) != kListen)
            return hubdev_fail(err, "device " + hubdev_quote(dev.name) + ": " + hubdev_quote(extra) +
                                        " is not listen=ADDR:PORT");
        if (!hubdev_parse_endpoint(extra.substr(kListen.size()), &dev.listen, &sub))
            return hubdev_fail(err, "device " + hubdev_quote(dev.name) + ": listen " + sub);
    }
    *out = std::move(dev);
    return true;
}

std::string hubdev_option_text(const HubDevice& dev) {
    std::string s = dev.name + "=" + hubdev_endpoint_text(dev.server);
    // Port 0 can stand for "no listen address" because hubdev_parse_port refuses 0.
    if (dev.listen.port != 0) s += ",listen=" + hubdev_endpoint_text(dev.listen);
    return s;
}

int hubdev_parse_line(std::string_view line, HubDevice* out, std::string* err) {
    std::vector<std::string_view> w = hubdev_words(line);
    if (w.empty()) return 0;
    if (w.size() != 2 && w.size() != 4) {
        // The result of hubdev_fail is not returned from this function: false would convert to 0,
        // which tells the caller the line was blank.
        hubdev_fail(err, "expected NAME HOST:PORT [native-listen ADDR:PORT], got " + std::to_string(w.size()) +
                            (w.size() == 1 ? " word" : " words"));
        return -1;
    }
    HubDevice dev;
    dev.name = std::string(w[0]);
    if (!hubdev_valid_name(dev.name)) {
        hubdev_fail(err, hubdev_name_error(dev.name));
        return -1;
    }
    std::string sub;
    if (!hubdev_parse_endpoint(w[1], &dev.server, &sub)) {
        hubdev_fail(err, "device " + hubdev_quote(dev.name) + ": " + sub);
        return -1;
    }
    if (w.size() == 4) {
        if (w[2] != "native-listen") {
            hubdev_fail(err, "device " + hubdev_quote(dev.name) + ": unknown word " + hubdev_quote(w[2]) +
                                 " (expected native-listen)");
            return -1;
        }
        if (!hubdev_parse_endpoint(w[3], &dev.listen, &sub)) {
            hubdev_fail(err, "device " + hubdev_quote(dev.name) + ": native-listen " + sub);
            return -1;
        }
    }
    *out = std::move(dev);
    return 1;
}

bool hubdev_add(HubDeviceList* list, HubDevice dev, std::string* err) {
    for (const HubDevice& d : *list) {
        // Compared without case, so "cam" clashes with an earlier "Cam"; the message then adds the
        // earlier spelling.
        if (hubdev_same_ignoring_case(d.name, dev.name))
            return hubdev_fail(err, "device " + hubdev_quote(dev.name) + " is named twice" +
                                        (d.name == dev.name ? "" : " (as " + hubdev_quote(d.name) + ")"));
        if (d.server == dev.server)
            return hubdev_fail(err, "devices " + hubdev_quote(d.name) + " and " + hubdev_quote(dev.name) +
                                        " name the same server " + hubdev_endpoint_text(dev.server));
        // The port test is needed because two devices without a listen address hold equal empty
        // endpoints and would otherwise clash.
        if (dev.listen.port != 0 && d.listen == dev.listen)
            return hubdev_fail(err, "devices " + hubdev_quote(d.name) + " and " + hubdev_quote(dev.name) +
                                        " listen on the same address " + hubdev_endpoint_text(dev.listen));
    }
    list->push_back(std::move(dev));
    return true;
}

bool hubdev_parse_text(std::string_view text, const std::string& source, HubDeviceList* out, std::string* err) {
    // Devices are gathered in a local list, so a bad line leaves the caller's list as it was.
    HubDeviceList list;
    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline runs to the end of the text; pos then becomes size + 1 and
        // the loop stops.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        std::string msg;
        HubDevice dev;
        int r = hubdev_parse_line(line, &dev, &msg);
        // A clash with an earlier line is turned into a parse failure, so it gets the same source
        // and line prefix. A result of 0 adds nothing but its line has been counted.
        if (r == 1 && !hubdev_add(&list, std::move(dev), &msg)) r = -1;
        if (r < 0) return hubdev_fail(err, source + ":" + std::to_string(lineNo) + ": " + msg);
    }
    *out = std::move(list);
    return true;
}

bool hubdev_read_file(const std::string& path, HubDeviceList* out, std::string* err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return hubdev_fail(err, path + ": " + std::strerror(errno));
    std::string text;
    // One byte more than the limit is asked for, so that a file of exactly the limit can be told
    // from a larger one without reading the rest.
    text.resize(kHubDevicesFileMax + 1);
    in.read(text.data(), std::streamsize(text.size()));
    // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
    // badbit means the read itself went wrong. gcount then gives the true length.
    if (in.bad()) return hubdev_fail(err, path + ": read error");
    text.resize(size_t(in.gcount()));
    if (text.size() > kHubDevicesFileMax)
        return hubdev_fail(err, path + ": larger than " + std::to_string(kHubDevicesFileMax) + " bytes");
    if (text.find('\0') != std::string::npos) return hubdev_fail(err, path + ": not a text file");
    return hubdev_parse_text(text, path, out, err);
}

HubDeviceDiff hubdev_diff(const HubDeviceList& before, const HubDeviceList& after) {
    // The iterator returned points into the list passed in, and its end means the name is absent.
    // As names match exactly, a device renamed from "cam" to "Cam" shows up as one removed and one
    // added.
    auto find = [](const HubDeviceList& list, const std::string& name) {
        return std::find_if(list.begin(), list.end(), [&](const HubDevice& d) { return d.name == name; });
    };
    HubDeviceDiff diff;
    for (const HubDevice& d : after) {
        auto old = find(before, d.name);
        if (old == before.end()) diff.added.push_back(d);
        else if (!(*old == d)) diff.changed.push_back(d);
    }
    // Removed devices are taken from the old list, so their entries still carry the server and
    // listen address they had.
    for (const HubDevice& d : before)
        if (find(after, d.name) == after.end()) diff.removed.push_back(d);
    return diff;
}
