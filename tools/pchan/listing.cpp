// SPDX-License-Identifier: Apache-2.0
#include "listing.h"

#include "output.h"

#include <cstdio>

namespace pchan {

namespace {

std::string Seconds(double dSeconds) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%9.3f", dSeconds);
    return sz;
}

class CTextListing : public IListing {
public:
    explicit CTextListing(bool bHex) : m_bHex(bHex) {}

    void Package(const ListedPackage& package) override {
        const std::string prefix = Prefix(package.dSeconds, package.nOffset);
        PrintLine(prefix + (package.bSent ? "sent #" : "#") + std::to_string(package.nIndex) + " " +
                  Describe(package.view, m_bHex ? SIZE_MAX : 32));
        if (m_bHex && package.pRaw)
            PrintLine(std::string(prefix.size(), ' ') + "frame " + Hex(*package.pRaw));
    }

    void Frame(const FrameResult& frame, double dSeconds, bool bWithOffset, bool bSent) override {
        const int64_t nOffset = bWithOffset ? static_cast<int64_t>(frame.nEndOffset) : -1;
        std::string line = Prefix(dSeconds, nOffset) + (bSent ? "sent " : "");
        if (!frame.bAccepted)
            line += std::string("refused frame (") + RefusalReason(frame) + "), ";
        else
            line += "frame, ";
        line += std::to_string(frame.raw.size()) + " bytes";
        if (m_bHex || !frame.bAccepted)
            line += ": " + Hex(frame.raw, m_bHex ? SIZE_MAX : 32);
        PrintLine(line);
    }

    void Event(const Arrival& event, double dSeconds) override {
        PrintLine(Prefix(dSeconds, -1) + "event " + std::to_string(event.dwEvent) + ": " +
                  DescribeEvent(event));
    }

    void Summary(const nlohmann::json&, const std::string& text) override { PrintLine(text); }

private:
    std::string Prefix(double dSeconds, int64_t nOffset) const {
        if (nOffset >= 0) {
            char sz[32];
            std::snprintf(sz, sizeof sz, "@%-9lld ", static_cast<long long>(nOffset));
            return sz;
        }
        return Seconds(dSeconds) + " ";
    }

    bool m_bHex;
};

class CJsonListing : public IListing {
public:
    explicit CJsonListing(bool bHex) : m_bHex(bHex) {}

    void Package(const ListedPackage& package) override {
        nlohmann::json out = ToJson(package.view);
        out["kind"] = "package";
        out["index"] = package.nIndex;
        if (package.nOffset >= 0)
            out["offset"] = package.nOffset;
        else
            out["t"] = package.dSeconds;
        if (m_bHex && package.pRaw)
            out["raw"] = HexCompact(package.pRaw->data(), package.pRaw->size());
        if (package.bSent)
            out["direction"] = "sent";
        PrintJson(out);
    }

    void Frame(const FrameResult& frame, double dSeconds, bool bWithOffset, bool bSent) override {
        nlohmann::json out{{"kind", frame.bAccepted ? "frame" : "refused"},
                           {"size", frame.raw.size()},
                           {"raw", HexCompact(frame.raw.data(), frame.raw.size())}};
        if (!frame.bAccepted)
            out["reason"] = RefusalReason(frame);
        if (bWithOffset)
            out["offset"] = frame.nEndOffset;
        else
            out["t"] = dSeconds;
        if (bSent)
            out["direction"] = "sent";
        PrintJson(out);
    }

    void Event(const Arrival& event, double dSeconds) override {
        nlohmann::json out = EventJson(event);
        out["t"] = dSeconds;
        PrintJson(out);
    }

    void Summary(const nlohmann::json& fields, const std::string&) override {
        nlohmann::json out = fields;
        out["kind"] = "summary";
        PrintJson(out);
    }

private:
    bool m_bHex;
};

class CQuietListing : public IListing {
public:
    void Package(const ListedPackage&) override {}
    void Frame(const FrameResult&, double, bool, bool) override {}
    void Event(const Arrival&, double) override {}
    void Summary(const nlohmann::json&, const std::string& text) override { PrintNote(text); }
};

} // namespace

const char* RefusalReason(const FrameResult& frame) {
    if (frame.bBadLength)
        return "length";
    if (frame.bBadCheck)
        return "check value";
    return "malformed";
}

std::unique_ptr<IListing> MakeTextListing(bool bHex) {
    return std::make_unique<CTextListing>(bHex);
}

std::unique_ptr<IListing> MakeJsonListing(bool bHex) {
    return std::make_unique<CJsonListing>(bHex);
}

std::unique_ptr<IListing> MakeQuietListing() {
    return std::make_unique<CQuietListing>();
}

} // namespace pchan
