// Checks of the APRS control-server stand-in (no sockets: the endpoint file binds them).
#include "endpoints/aprs_control.hpp"
#include "router.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace yvo::sim {

using json = nlohmann::json;

namespace {

// Case is folded one byte at a time through unsigned char, so bytes above 127 reach std::toupper
// as valid values; the callers compare callsigns and hash them only in this folded form.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// One parsed callsign: `call` is the upper-cased part before the hyphen and `ssid` is 0 when there
// is no hyphen.
struct CallSsid {
    std::string call;
    int ssid = 0;
};

// "CALL-SSID" with SSID 0..15, or a bare CALL (SSID 0).
std::optional<CallSsid> parse_call(std::string_view text) {
    // Examples: "n0call-7" gives N0CALL and 7, "AB-07" gives AB and 7, while "-3" (empty call),
    // "AB-" (no digits), "AB-16" (above 15) and "AB-1-2" (three characters after the hyphen) are
    // all refused.
    std::string t = upper(text);
    auto dash = t.find('-');
    CallSsid out;
    out.call = t.substr(0, dash);
    if (out.call.empty())
        return std::nullopt;
    for (char c : out.call)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return std::nullopt;
    if (dash == std::string::npos)
        return out;
    std::string_view digits = std::string_view(t).substr(dash + 1);
    if (digits.empty() || digits.size() > 2)
        return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size() || v < 0 || v > 15)
        return std::nullopt;
    out.ssid = v;
    return out;
}

// The limit of 18 digits keeps every accepted value inside int64_t, so from_chars cannot overflow.
// Trailing characters and values below zero are refused.
std::optional<int64_t> parse_decimal(std::string_view s) {
    if (s.empty() || s.size() > 18)
        return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < 0)
        return std::nullopt;
    return v;
}

// Empty fields are kept, so an empty string gives one empty field and "A,,B," gives four fields.
// The control message check depends on this to count its fields exactly.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return out;
        start = at + 1;
    }
}

// Every answer has this shape. Only the final ack passes `raw`, so every refusal carries an empty
// "raw".
json verdict(bool ok, const char* type, std::string message, const std::string& raw = "") {
    return {{"success", ok}, {"type", type}, {"message", std::move(message)}, {"raw", raw}};
}

} // namespace

// Only the part before the first hyphen counts, upper-cased and cut to 10 characters, so every
// SSID of a call has the same passcode. The characters are XORed in pairs into a 16-bit seed: even
// positions go into the high byte and odd positions into the low byte. Masking with 0x7fff keeps
// the result between 0 and 32767, which is at most five digits.
int aprs_passcode(std::string_view callsign) {
    std::string call = upper(callsign.substr(0, callsign.find('-')));
    if (call.size() > 10)
        call.resize(10);
    if (call.empty())
        return 0;
    int hash = 0x73e2;
    for (size_t i = 0; i < call.size(); i += 2) {
        hash ^= static_cast<unsigned char>(call[i]) << 8;
        if (i + 1 < call.size())
            hash ^= static_cast<unsigned char>(call[i + 1]);
    }
    return hash & 0x7fff;
}

// HMAC-SHA1 gives 20 bytes. The loop stops after 8 of them (16 hex digits), so the result is never
// longer than 16 characters.
std::string control_signature(std::string_view secret, std::string_view text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len && out.size() < 16; ++i) {
        out.push_back(hex[mac[i] >> 4]);
        out.push_back(hex[mac[i] & 0xf]);
    }
    return out;
}

// The station callsigns are upper-cased once here because check() compares them with the
// upper-cased callsign from parse_call.
AprsControlServer::AprsControlServer(std::vector<std::string> station_calls, std::string secret)
    : station_calls_(std::move(station_calls)), secret_(std::move(secret)) {
    for (auto& c : station_calls_)
        c = upper(c);
}

// After a clear, a (slot, counter) that was used before is accepted again.
void AprsControlServer::clear() {
    seen_.clear();
    received_ = json::array();
}

// Each path pushes exactly one record, and the WebSocket handler relies on this when it logs
// received().back(). Text that is not JSON is stored cut to 200 characters. JSON that is not an
// object is stored as an empty object with its verdict.
json AprsControlServer::handle(std::string_view frame) {
    json request;
    try {
        request = parse_json(frame);
    } catch (const std::exception&) {
        received_.push_back({{"unparsable", std::string(frame.substr(0, 200))}, {"verdict", "format"}});
        return verdict(false, "format", "请求不是 JSON");
    }
    json result = request.is_object() ? check(request) : verdict(false, "format", "请求必须是 JSON 对象");
    json record = request.is_object() ? request : json::object();
    if (record.contains("passcode"))
        record["passcode"] = "*****";
    record["verdict"] = result["type"];
    received_.push_back(std::move(record));
    return result;
}

// Checks run in a fixed order (format, login, packet, addressee, control fields, secret,
// signature, replay), and the first failure decides the verdict type. A missing field or one that
// is not a string reads as nullopt.
json AprsControlServer::check(const json& req) {
    auto text = [&](const char* name) -> std::optional<std::string> {
        if (!req.contains(name) || !req[name].is_string())
            return std::nullopt;
        return req[name].get<std::string>();
    };
    if (text("type") != "send")
        return verdict(false, "format", "未知请求类型");
    auto mycall = text("mycall"), passcode = text("passcode"), tocall = text("tocall"),
         raw = text("rawPacket");
    if (!mycall || !passcode || !tocall || !raw)
        return verdict(false, "format", "缺少 mycall、passcode、tocall 或 rawPacket");
    if (req.contains("waitAck") && !req["waitAck"].is_number())
        return verdict(false, "format", "waitAck 必须是数字");

    auto sender = parse_call(*mycall);
    if (!sender)
        return verdict(false, "format", "登录呼号格式错误");
    auto code = parse_decimal(*passcode);
    // The passcode must be at most five decimal digits and must equal the passcode of the bare
    // login call. The SSID is ignored here.
    if (!code || passcode->size() > 5 || *code != aprs_passcode(sender->call))
        return verdict(false, "login", "APRS-IS 登录失败：密钥与呼号不匹配");

    // SRC>APYVO0,TCPIP*::ADDRESSEE:CONTROL,ACTION,SLOT,COUNTER,SIGNATURE
    const std::string& packet = *raw;
    auto gt = packet.find('>');
    auto body = packet.find("::");
    if (gt == std::string::npos || body == std::string::npos || body < gt)
        return verdict(false, "format", "数据包格式错误");
    std::string source = packet.substr(0, gt);
    // The source always carries an SSID, so a login of "N0CALL" must send "N0CALL-0>...".
    if (source != sender->call + "-" + std::to_string(sender->ssid))
        return verdict(false, "format", "数据包源呼号与登录呼号不一致");
    if (packet.substr(gt + 1, body - gt - 1) != "APYVO0,TCPIP*")
        return verdict(false, "format", "数据包目的地址或路径错误");
    std::string_view rest = std::string_view(packet).substr(body + 2);
    if (rest.size() < 10 || rest[9] != ':')
        return verdict(false, "format", "收信方字段必须是 9 个字符");
    std::string addressee(rest.substr(0, 9));
    std::string_view message = rest.substr(10);

    auto station = parse_call(*tocall);
    if (!station)
        return verdict(false, "format", "目标呼号格式错误");
    // The addressee shows the SSID only when it is nonzero and is padded to 9 characters, so
    // "bg1abc-5" expects "BG1ABC-5 " and "BG1ABC-0" expects "BG1ABC   ". A name longer than 9
    // characters is refused before resize could cut it.
    std::string expected =
        station->ssid ? station->call + "-" + std::to_string(station->ssid) : station->call;
    if (expected.size() > 9)
        return verdict(false, "format", "目标呼号过长");
    expected.resize(9, ' ');
    if (addressee != expected)
        return verdict(false, "addressee", "收信方与目标呼号不一致");
    // Only the bare call is matched here, so any SSID of a configured callsign is accepted.
    if (std::find(station_calls_.begin(), station_calls_.end(), station->call) == station_calls_.end())
        return verdict(false, "addressee", "收信方不是本设备");

    auto fields = split(message, ',');
    if (fields.size() != 5 || fields[0] != "CONTROL")
        return verdict(false, "format", "控制消息格式错误");
    std::string action(fields[1]);
    if (action != "NORMAL" && action != "STANDBY" && action != "REBOOT")
        return verdict(false, "format", "未知控制动作");
    auto slot = parse_decimal(fields[2]);
    auto counter = parse_decimal(fields[3]);
    if (!slot || !counter)
        return verdict(false, "format", "时间片或计数器错误");
    std::string_view sig = fields[4];
    // A lowercase hex digit fails here as a format error, never as a signature error.
    if (sig.size() != 16 || !std::all_of(sig.begin(), sig.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
        }))
        return verdict(false, "format", "签名必须是 16 位大写十六进制");

    // A missing secret is reported only after the request is well formed. A malformed request
    // still gets "format" while the station is unconfigured.
    if (secret_.empty())
        return verdict(false, "config", "设备未设置密钥");
    // The fields are joined with no separators, and slot and counter are used exactly as sent, so
    // "007" signs differently from "7". Example: N0CALL-7, NORMAL, slot 12, counter 3 signs
    // "N0CALL7CONTROLNORMAL123".
    std::string signed_text = sender->call + std::to_string(sender->ssid) + "CONTROL" + action +
                              std::string(fields[2]) + std::string(fields[3]);
    std::string want = control_signature(secret_, signed_text);
    // Both strings are 16 characters at this point. CRYPTO_memcmp takes the same time wherever the
    // bytes differ.
    if (CRYPTO_memcmp(want.data(), sig.data(), 16) != 0)
        return verdict(false, "signature", "签名校验失败");
    // Only verified commands use up their (slot, counter), so a forged one cannot block a real one.
    if (!seen_.insert({*slot, *counter}).second)
        return verdict(false, "replay", "重复的控制指令已拒绝");
    // Only an ack returns the packet in "raw".
    return verdict(true, "ack", "设备已确认 " + action + " 指令", packet);
}

} // namespace yvo::sim
