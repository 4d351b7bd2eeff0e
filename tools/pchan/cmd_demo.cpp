// SPDX-License-Identifier: Apache-2.0
// pchan demo: the simulator in this process on loopback, and through the real library
// and its lower module a Diag conversation (one answer, a multi-package answer, an
// unsolicited package, byte-order detection) and a BM one (CRC and checksum). Every
// exchange is checked; the exit code is 0 only if all of them checked out.
#include "commands.h"
#include "interrupt.h"
#include "output.h"
#include "platform.h"
#include "session.h"
#include "tally.h"

#include "devsim.h"

#include <functional>
#include <memory>

namespace pchan {

namespace {

constexpr unsigned kTimeoutMs = 2000;
constexpr uint8_t kUnsolicitedType = 0xA0;

struct DemoArgs {
    CommonOptions common;
};

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class CDemo {
public:
    explicit CDemo(bool bJson) : m_bJson(bJson) {}

    int Run() {
        // The table the library's channels read too.
        const std::string typeDef = DefaultTypeDefPath();
        const std::vector<devsim::TypeDefRow> table = ReadTypeDef(std::string(), "");
        Say("pchan demo: the device simulator on 127.0.0.1, the library's channels talking to it");
        Say("multi-package table: " + typeDef + " (" + std::to_string(table.size()) + " types)");
        const std::function<void()> conversations[] = {
            [&] { DiagConversation(table); },
            [&] { DetectConversation(); },
            [&] {
                BmConversation(devsim::ECheck::Crc16, devsim::EByteOrder::Big, "BM with CRC-16");
            },
            [&] {
                BmConversation(devsim::ECheck::Checksum, devsim::EByteOrder::Little,
                               "BM with the checksum");
            },
        };
        for (const auto& fnConversation : conversations) {
            if (!Interrupted())
                fnConversation();
        }
        const bool bAll = m_nPassed == m_nExchanges && !Interrupted();
        if (m_bJson)
            PrintJson({{"kind", "summary"},
                       {"exchanges", m_nExchanges},
                       {"passed", m_nPassed},
                       {"interrupted", Interrupted()},
                       {"ok", bAll}});
        Say("");
        Say("summary: " + std::to_string(m_nPassed) + " of " +
            Plural(m_nExchanges, "exchange", "exchanges") + " checked out" +
            (Interrupted() ? " -- interrupted"
             : bAll        ? ""
                           : " -- see the FAILED lines above"));
        return bAll ? 0 : 1;
    }

private:
    struct Exchange {
        std::string name;
        std::vector<PackageView> packages;
        std::string problem;
        double dMs = 0;
        std::vector<std::string> notes; // what else was seen, shown after the packages
        std::vector<Bytes> wire;        // each package's frame as it came, when found
    };

    void Say(const std::string& text) {
        if (!m_bJson)
            PrintLine(text);
    }

    void Report(const Exchange& exchange) {
        ++m_nExchanges;
        const bool bOk = exchange.problem.empty();
        if (bOk)
            ++m_nPassed;
        if (m_bJson) {
            nlohmann::json packages = nlohmann::json::array();
            for (const PackageView& view : exchange.packages)
                packages.push_back(ToJson(view));
            PrintJson({{"kind", "exchange"},
                       {"name", exchange.name},
                       {"ok", bOk},
                       {"ms", exchange.dMs},
                       {"packages", packages},
                       {"problem", exchange.problem}});
            return;
        }
        for (size_t i = 0; i < exchange.packages.size(); ++i) {
            const PackageView& view = exchange.packages[i];
            PrintLine("   <- " + Describe(view));
            // The library hands pchan the header fields in the host's order, little-endian
            // (PROP_ENDIAN's high byte 0); the device's order shows only on the wire.
            PrintLine("      decoded, header in host order (little-endian): " +
                      Hex(view.bytes, 48));
            if (i < exchange.wire.size() && !exchange.wire[i].empty())
                PrintLine("      on the wire, as the device sent it:           " +
                          Hex(exchange.wire[i], 48));
        }
        for (const std::string& note : exchange.notes)
            PrintLine("   .. " + note);
        PrintLine(std::string("   ") + (bOk ? "ok" : "FAILED") + "  " + exchange.name + ", " +
                  FormatMs(exchange.dMs) + (bOk ? "" : ": " + exchange.problem));
    }

    // Starts a simulator and opens a channel on it; false (reported) when either fails.
    bool Connect(devsim::CDeviceSim& sim, CSession& session, const ChannelOptions& base,
                 const std::string& name) {
        std::string error;
        if (!sim.StartTcp(0, &error)) {
            Report(Exchange{name, {}, "the simulator cannot listen: " + error, 0, {}, {}});
            return false;
        }
        ChannelOptions options = base;
        options.link.tcp = sim.Where();
        if (!session.Open(options, &error)) {
            Report(Exchange{name, {}, error, 0, {}, {}});
            return false;
        }
        Say("== " + name + ": device on " + sim.Where());
        return true;
    }

    // Writes and reads every package of the answer.
    template <class TRequest>
    Exchange Ask(CSession& session, const std::string& name, const std::string& shown,
                 const TRequest& request) {
        Exchange exchange{name, {}, "", 0, {}, {}};
        Say("   -> " + shown);
        const uint64_t nFrom = session.Files().DataSize();
        const Clock::time_point start = Clock::now();
        int32_t nCondId = session.Write(request);
        if (nCondId < 0) {
            exchange.problem = "the link took nothing";
            return exchange;
        }
        while (exchange.packages.size() < 64) {
            Bytes package;
            if (!session.Read(&nCondId, kTimeoutMs, &package)) {
                exchange.problem = Interrupted()
                                       ? "interrupted"
                                       : "no answer within " + std::to_string(kTimeoutMs) + " ms";
                break;
            }
            exchange.packages.push_back(
                ViewPackage(session.Options().eProtocol, package.data(), package.size()));
            if (nCondId < 0)
                break;
        }
        exchange.dMs = MsSince(start);
        exchange.wire = WireFrames(session, nFrom, exchange.packages);
        return exchange;
    }

    // The frames that carried the packages, found in the bytes received since nFrom.
    static std::vector<Bytes> WireFrames(const CSession& session, uint64_t nFrom,
                                         const std::vector<PackageView>& packages) {
        const ChannelOptions& options = session.Options();
        CFrameTally tally(options.eProtocol, session.LowOrder(), options.bCrc);
        std::vector<std::pair<Bytes, Bytes>> frames; // package, frame
        session.Files().ReadData(nFrom, [&](const uint8_t* pData, size_t nSize) {
            tally.Feed(pData, nSize, [&](FrameResult& frame) {
                for (Bytes& package : frame.packages)
                    frames.emplace_back(std::move(package), frame.raw);
            });
        });
        std::vector<Bytes> wire;
        size_t nNext = 0;
        for (const PackageView& view : packages) {
            size_t i = nNext;
            while (i < frames.size() && frames[i].first != view.bytes)
                ++i;
            wire.push_back(i < frames.size() ? frames[i].second : Bytes());
            if (i < frames.size())
                nNext = i + 1;
        }
        return wire;
    }

    static std::string Expect(bool bOk, const std::string& problem) {
        return bOk ? std::string() : problem;
    }

    static Bytes Payload(const PackageView& view) {
        return Bytes(view.bytes.begin() + static_cast<std::ptrdiff_t>(view.nPayloadAt),
                     view.bytes.end());
    }

    void DiagConversation(const std::vector<devsim::TypeDefRow>& table) {
        devsim::SimConfig config;
        config.protocol.eOrder = devsim::EByteOrder::Big;
        config.protocol.typeDef = table;
        config.protocol.byUnsolicitedType = kUnsolicitedType;
        config.nUnsolicitedMs = 100;
        devsim::CDeviceSim sim(config);
        CSession session;
        ChannelOptions options;
        options.eProtocol = EProtocol::Diag;
        options.byOrder = ENDIAN_BIG;
        if (!Connect(sim, session, options, "Diag, big-endian"))
            return;

        // One answer: a type the table does not list; the payload holds both bytes that
        // need escaping.
        uint8_t bySingle = 0x3B;
        while (std::any_of(table.begin(), table.end(),
                           [&](const devsim::TypeDefRow& row) { return row.byType == bySingle; }))
            ++bySingle;
        const Bytes payload = {0x01, 0x7E, 0x02, 0x7D, 0x03};
        DiagRequest single{0xFFFFFFFF, static_cast<WORD>(payload.size()), bySingle, 0x05,
                           payload.data()};
        Exchange one =
            Ask(session, "Diag request, single answer",
                "diag sn=auto type=" + Hex2(bySingle) + " subtype=0x05 payload=" + Hex(payload),
                single);
        if (one.problem.empty())
            one.problem =
                Expect(one.packages.size() == 1 && one.packages[0].wType == bySingle &&
                           one.packages[0].bySubtype == 0x05 && Payload(one.packages[0]) == payload,
                       "the answer does not carry the request's type, subtype and payload");
        Report(one);

        // Several packages: the first type of the table.
        if (table.empty()) {
            Report(Exchange{"Diag multi-package answer",
                            {},
                            "type_def.def beside pchan lists no type",
                            0,
                            {},
                            {}});
        } else {
            const devsim::TypeDefRow row = table.front();
            DiagRequest multi{0xFFFFFFFF, 0, row.byType, 0, nullptr};
            Exchange many =
                Ask(session, "Diag multi-package answer",
                    "diag sn=auto type=" + Hex2(row.byType) +
                        " (multi-package, ends with subtype " + Hex2(row.bySubtype) + ")",
                    multi);
            if (many.problem.empty()) {
                bool bOk = many.packages.size() == config.protocol.nIntermediate + 1 &&
                           many.packages.back().bySubtype == row.bySubtype;
                for (size_t i = 0; bOk && i < many.packages.size(); ++i)
                    bOk = many.packages[i].wType == row.byType &&
                          many.packages[i].dwSn == many.packages[0].dwSn &&
                          (i + 1 == many.packages.size() ||
                           many.packages[i].bySubtype != row.bySubtype);
                many.problem = Expect(
                    bOk, "expected " + std::to_string(config.protocol.nIntermediate) +
                             " intermediate packages and then subtype " + Hex2(row.bySubtype));
            }
            Report(many);
        }

        // Unsolicited: the device sends one every 100 ms; the observer must see it.
        Say("   .. waiting for an unsolicited package at the observer");
        Exchange unsolicited{"unsolicited package reaches the observer", {}, "", 0, {}, {}};
        const Clock::time_point start = Clock::now();
        Arrival arrival;
        while (unsolicited.packages.empty() && session.Arrivals().WaitNext(&arrival, kTimeoutMs)) {
            if (arrival.eKind != Arrival::EKind::Package)
                continue;
            PackageView view =
                ViewPackage(EProtocol::Diag, arrival.bytes.data(), arrival.bytes.size());
            if (view.bHeader && view.wType == kUnsolicitedType)
                unsolicited.packages.push_back(std::move(view));
        }
        unsolicited.dMs = MsSince(start);
        unsolicited.problem = Expect(!unsolicited.packages.empty(),
                                     "no package of type " + Hex2(kUnsolicitedType) + " arrived");
        Report(unsolicited);
    }

    void DetectConversation() {
        devsim::SimConfig config;
        config.protocol.eOrder = devsim::EByteOrder::Little;
        devsim::CDeviceSim sim(config);
        CSession session;
        ChannelOptions options;
        options.eProtocol = EProtocol::Diag;
        options.byOrder = ENDIAN_DETECT;
        if (!Connect(sim, session, options,
                     "Diag, byte order to be detected (the device is little-endian)"))
            return;
        DiagRequest probe{0xFFFFFFFF, 0, 0, 0, nullptr};
        Exchange exchange = Ask(session, "byte-order detection",
                                "diag probe: type 0x00 framed in both orders", probe);
        if (exchange.problem.empty()) {
            // The decision is announced on the process thread; wait for its event.
            bool bEvent = false;
            Arrival arrival;
            const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
            while (!bEvent && Clock::now() < until &&
                   session.Arrivals().WaitNext(&arrival, kTimeoutMs))
                bEvent = arrival.eKind == Arrival::EKind::Event &&
                         arrival.dwEvent == CHANNEL_EVENT_ENDIAN_LITTLE;
            exchange.problem = Expect(session.LowOrder() == ENDIAN_LITTLE && bEvent,
                                      "the channel did not decide on little-endian");
            if (exchange.problem.empty())
                exchange.notes.push_back(
                    "the channel decided: little-endian, and told its observer");
        }
        Report(exchange);
        if (!exchange.problem.empty())
            return;
        const Bytes payload = {0xCA, 0xFE};
        DiagRequest after{0xFFFFFFFF, 2, 0x4B, 0x01, payload.data()};
        Exchange next = Ask(session, "Diag request in the detected order",
                            "diag sn=auto type=0x4B subtype=0x01 payload=CA FE", after);
        if (next.problem.empty())
            next.problem = Expect(next.packages.size() == 1 && next.packages[0].wType == 0x4B &&
                                      Payload(next.packages[0]) == payload,
                                  "the answer does not match the request");
        Report(next);
    }

    void BmConversation(devsim::ECheck eCheck, devsim::EByteOrder eOrder, const std::string& name) {
        devsim::SimConfig config;
        config.protocol.eProtocol = devsim::EProtocol::Bm;
        config.protocol.eOrder = eOrder;
        config.protocol.eCheck = eCheck;
        config.protocol.bMarked = true;
        devsim::CDeviceSim sim(config);
        CSession session;
        ChannelOptions options;
        options.eProtocol = EProtocol::Bm;
        options.byOrder = eOrder == devsim::EByteOrder::Big ? ENDIAN_BIG : ENDIAN_LITTLE;
        options.bCrc = eCheck == devsim::ECheck::Crc16;
        if (!Connect(sim, session, options,
                     name +
                         (eOrder == devsim::EByteOrder::Big ? ", big-endian" : ", little-endian") +
                         "; a marked package precedes every answer"))
            return;
        const Bytes payload = {0x10, 0x7E, 0x20}; // odd: the frame carries a pad byte
        BmRequest request{0x0123, static_cast<WORD>(payload.size()), payload.data()};
        Exchange exchange = Ask(session, name, "bm type=0x0123 payload=" + Hex(payload), request);
        if (exchange.problem.empty()) {
            Bytes padded = payload;
            padded.push_back(0);
            exchange.problem =
                Expect(exchange.packages.size() == 1 && exchange.packages[0].wType == 0x0123 &&
                           Payload(exchange.packages[0]) == padded,
                       "the answer does not carry the request's type and payload");
        }
        if (exchange.problem.empty()) {
            bool bMarked = false;
            Arrival arrival;
            while (!bMarked && session.Arrivals().WaitNext(&arrival, kTimeoutMs)) {
                const PackageView view =
                    ViewPackage(EProtocol::Bm, arrival.bytes.data(), arrival.bytes.size());
                bMarked = arrival.eKind == Arrival::EKind::Package && view.IsMarked();
                if (bMarked)
                    exchange.notes.push_back("observer: " + Describe(view));
            }
            exchange.problem = Expect(bMarked, "the marked package did not reach the observer");
        }
        Report(exchange);
    }

    bool m_bJson;
    unsigned m_nExchanges = 0, m_nPassed = 0;
};

} // namespace

Command AddDemoCommand(CCommandLine& line) {
    auto args = std::make_shared<DemoArgs>();
    CCommand command =
        line.AddCommand("demo", "a checked conversation with a simulator in this process");
    AddCommonOptions(command, &args->common, false);
    return Command{command, [args] {
                       CDemo demo(args->common.bJson);
                       return demo.Run();
                   }};
}

} // namespace pchan
