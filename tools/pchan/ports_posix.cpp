// SPDX-License-Identifier: Apache-2.0
#include "ports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace pchan {

namespace fs = std::filesystem;

namespace {

// Lists serial ports from the /dev and /sys trees under a given root. ListPorts first maps device
// names to the links that point at them, then picks the tty names IsCandidate accepts, sorts them
// with NaturalLess and fills one PortInfo for each that has hardware behind it. What a port is
// comes from small sysfs files read with ReadLine, where a missing file reads as an empty string.
// A folder that cannot be opened adds nothing and is not reported as an error.
std::string ReadLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

bool IsCandidate(const std::string& name) {
    for (const char* lpszPrefix : {"ttyS", "ttyUSB", "ttyACM"}) {
        const std::string prefix = lpszPrefix;
        // The name needs at least one character after the prefix, and digits alone: "ttyS0"
        // passes, while "ttyS" and "ttySAC0" do not.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                        [](char ch) { return ch >= '0' && ch <= '9'; }))
            return true;
    }
    return false;
}

// Sorted as a person counts: ttyS2 before ttyS10.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie])))
                ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je])))
                ++je;
            const std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            // A longer run of digits is taken as the larger number, so no conversion is needed
            // that could overflow: in ttyS2 and ttyS10, "2" has one digit and "10" two. Runs of
            // equal length compare correctly as text.
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    // One name has run out: the one with less left comes first. Equal names give false both ways,
    // as std::sort requires.
    return a.size() - i < b.size() - j;
}

// Walks up from the tty's device to the USB device that has a vendor id.
void DescribeUsb(const fs::path& device, PortInfo* pInfo) {
    std::error_code ec;
    // The links are resolved first, because parent_path works on the text of a path and would
    // otherwise climb through the class folder instead of the device tree.
    fs::path at = fs::canonical(device, ec);
    // A ttyUSB device usually lies two levels below its USB device (port, then interface) and a
    // ttyACM one a single level below. The limit of six stops the search for a device that is not
    // on USB, and *pInfo then stays as it was.
    for (int nUp = 0; !ec && nUp < 6 && at.has_parent_path(); ++nUp, at = at.parent_path()) {
        if (!fs::exists(at / "idVendor", ec))
            continue;
        const std::string vendor = ReadLine(at / "idVendor");
        const std::string product = ReadLine(at / "idProduct");
        const std::string serial = ReadLine(at / "serial");
        pInfo->hardwareId = "USB VID:PID=" + vendor + ":" + product;
        if (!serial.empty())
            pInfo->hardwareId += " SER=" + serial;
        const std::string manufacturer = ReadLine(at / "manufacturer");
        const std::string name = ReadLine(at / "product");
        pInfo->description = manufacturer.empty() ? name
                             : name.empty()       ? manufacturer
                                                  : manufacturer + " " + name;
        return;
    }
}

} // namespace

std::vector<PortInfo> ListPorts(const std::string& root) {
    const fs::path base = root.empty() ? fs::path("/") : fs::path(root);
    const fs::path dev = base / "dev";
    const fs::path sysTty = base / "sys" / "class" / "tty";
    std::error_code ec;

    // Other names first, so each device can list them.
    std::map<std::string, std::vector<std::string>> links;
    for (const char* lpszDir : {"serial/by-id", "serial/by-path"}) {
        // With the error code given, a folder that does not exist yields an empty range instead of
        // an exception.
        for (const auto& entry : fs::directory_iterator(dev / lpszDir, ec)) {
            std::error_code linkError;
            const fs::path target = fs::read_symlink(entry.path(), linkError);
            if (linkError)
                continue;
            // The link's target is usually relative, such as ../../ttyUSB0; its last part is the
            // key that the device loop looks up.
            const std::string name = target.filename().string();
            links[name].push_back("/dev/" + std::string(lpszDir) + "/" +
                                  entry.path().filename().string());
        }
    }

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dev, ec)) {
        const std::string name = entry.path().filename().string();
        if (IsCandidate(name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), NaturalLess);

    std::vector<PortInfo> ports;
    for (const std::string& name : names) {
        const fs::path sys = sysTty / name;
        PortInfo info;
        info.device = "/dev/" + name;
        std::error_code driverError;
        const fs::path driver = fs::read_symlink(sys / "device" / "driver", driverError);
        // The driver entry is a link to the driver's folder, whose last part is its name, ftdi_sio
        // for instance. Without the link the field stays empty.
        if (!driverError)
            info.driver = driver.filename().string();
        if (name.compare(0, 4, "ttyS") == 0) {
            // The 8250 driver makes every ttyS it could have; "type" 0 means no UART there.
            const std::string type = ReadLine(sys / "type");
            // Skipping here drops the entry before it reaches the list.
            if (!fs::exists(sys / "device", ec) || type.empty() || type == "0")
                continue;
            info.description = "serial port";
        } else {
            DescribeUsb(sys / "device", &info);
        }
        auto it = links.find(name);
        if (it != links.end()) {
            info.links = it->second;
            std::sort(info.links.begin(), info.links.end());
        }
        ports.push_back(std::move(info));
    }
    return ports;
}

} // namespace pchan
