/*
 * Builds the simulator's repeatable content from seeds: a fixed table of locator squares with
 * their places, pools of distinct callsigns, relays, a favourite-relay order and a contact
 * history. Each generator seeds its own std::mt19937_64 from the seed passed in, except
 * generate_contacts, which draws from the caller's generator, so the same seed and the same order
 * of calls give the same output. Everything that draws from an engine consumes values in a fixed
 * order, so changing the number or order of draws changes all later output for that seed. Relays
 * and contacts meet through generate_contacts, which copies relay fields into contacts, and
 * pick_pinned, which turns relay uids into text.
 */
#include "seed.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace yvo::sim {

// A function-local static built once on first call; the reference stays valid for the whole run,
// so find_grid_place can hand out pointers into it.
const std::vector<GridPlace>& grid_places() {
    static const std::vector<GridPlace> table{
        {"OM89", "北京市", "北京市", "东城区"},
        {"PM01", "上海市", "上海市", "黄浦区"},
        {"PM00", "浙江省", "嘉兴市", "海宁市"},
        {"OL63", "广东省", "广州市", "越秀区"},
        {"OL72", "广东省", "深圳市", "福田区"},
        {"OM20", "四川省", "成都市", "武侯区"},
        {"OL39", "重庆市", "重庆市", "渝中区"},
        {"OM70", "湖北省", "武汉市", "江岸区"},
        {"OM44", "陕西省", "西安市", "雁塔区"},
        {"OM92", "江苏省", "南京市", "玄武区"},
        {"PN35", "黑龙江省", "哈尔滨市", "南岗区"},
        {"PN11", "辽宁省", "沈阳市", "和平区"},
        {"OL15", "云南省", "昆明市", "五华区"},
        {"OL94", "福建省", "厦门市", "思明区"},
        {"OL96", "福建省", "福州市", "鼓楼区"},
        {"OL68", "湖南省", "长沙市", "岳麓区"},
        {"OM64", "河南省", "郑州市", "金水区"},
        {"OM86", "山东省", "济南市", "历下区"},
        {"PM06", "山东省", "青岛市", "市南区"},
        {"OM16", "甘肃省", "兰州市", "城关区"},
        {"NN33", "新疆维吾尔自治区", "乌鲁木齐市", "天山区"},
        {"NL59", "西藏自治区", "拉萨市", "城关区"},
        {"ON50", "内蒙古自治区", "呼和浩特市", "新城区"},
        {"OM67", "山西省", "太原市", "小店区"},
        {"OM78", "河北省", "石家庄市", "长安区"},
        {"OM81", "安徽省", "合肥市", "蜀山区"},
        {"OL78", "江西省", "南昌市", "东湖区"},
        {"OL42", "广西壮族自治区", "南宁市", "青秀区"},
        {"OL36", "贵州省", "贵阳市", "南明区"},
        {"OL50", "海南省", "海口市", "龙华区"},
        {"PL09", "浙江省", "宁波市", "海曙区"},
        {"PL05", "台湾省", "台北市", "中正区"},
        {"PM08", "辽宁省", "大连市", "中山区"},
        {"PN23", "吉林省", "长春市", "朝阳区"},
        {"OM06", "青海省", "西宁市", "城中区"},
        {"OM38", "宁夏回族自治区", "银川市", "兴庆区"},
    };
    return table;
}

// Locators shorter than four characters give nullptr; longer ones are matched on their first four
// only, upper-cased, so "pm00ab" finds the "PM00" entry. The search is linear and the first
// matching entry wins.
const GridPlace* find_grid_place(std::string_view locator) {
    if (locator.size() < 4)
        return nullptr;
    std::string key;
    for (size_t i = 0; i < 4; ++i)
        key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(locator[i]))));
    for (const GridPlace& p : grid_places())
        if (key == p.grid)
            return &p;
    return nullptr;
}

// Strings come back as they are, integers through to_string (100007 gives "100007"), other numbers
// through dump, and anything else, such as null or an object, gives an empty string.
std::string uid_text(const nlohmann::json& uid) {
    if (uid.is_string())
        return uid.get<std::string>();
    if (uid.is_number_integer())
        return std::to_string(uid.get<int64_t>());
    if (uid.is_number())
        return uid.dump();
    return "";
}

// Each callsign is a prefix from the table, one digit, then three letters, or two letters one time
// in four: "BG", 4, "ABC" gives "BG4ABC". "BG" fills three of the ten prefix slots, so it comes up
// more often. The set skips repeats, so the pool holds `size` distinct callsigns, and size 0 gives
// an empty pool.
std::vector<std::string> callsign_pool(uint64_t seed, size_t size) {
    std::mt19937_64 rng(seed * 7919 + 17);
    static const char* prefixes[] = {"BA", "BD", "BG", "BH", "BI", "BY", "BG", "BH", "BD", "BG"};
    std::set<std::string> seen;
    std::vector<std::string> pool;
    while (pool.size() < size) {
        std::string c = prefixes[rng() % 10];
        c.push_back(static_cast<char>('0' + rng() % 10));
        int letters = (rng() % 4 == 0) ? 2 : 3;
        for (int i = 0; i < letters; ++i)
            c.push_back(static_cast<char>('A' + rng() % 26));
        if (seen.insert(c).second)
            pool.push_back(c);
    }
    return pool;
}

std::vector<Contact> generate_contacts(std::mt19937_64& rng, const std::vector<std::string>& own,
                                       const std::vector<std::string>& pool, int count, int64_t newest,
                                       int years, const std::vector<nlohmann::json>& relays) {
    static const char* comments[] = {"73",       "TNX QSO",          "你好，73！",  "信号很好，谢谢",
                                     "GM OM",    "第一次联络，幸会", "QRZ?",        "车载台，天线在车顶",
                                     "CQ CQ",    "北京的朋友你好",   "59 59",       "晚上好，祝顺利",
                                     "portable", "手台测试",         "新年快乐 73", ""};
    static const char* modes[] = {"FM", "FM", "FM", "DMR", "C4FM"};
    std::vector<Contact> out;
    if (count <= 0 || pool.empty())
        return out;
    // Several contacts a day: the span grows with the count up to the given years.
    const int64_t max_days = static_cast<int64_t>(years) * 365;
    // One day per six contacts, rounded up, kept between one day and `years` * 365 days. For
    // example, 100 contacts give (100 + 5) / 6 = 17 days, a span of 1,468,800 s, and oldest =
    // newest - 1,468,799.
    const int64_t days = std::clamp<int64_t>((count + 5) / 6, 1, max_days);
    const int64_t span = days * 86400;
    const int64_t oldest = newest - span + 1;
    const auto& places = grid_places();
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        Contact c;
        // Evenly spread with jitter, so every day of the span has contacts.
        int64_t base = oldest + static_cast<int64_t>((static_cast<double>(i) / count) * span);
        // Jitter stays below span / count, so with the 100 contacts above it is under 14,688 s.
        // The max with 1 avoids a modulo by zero when the count exceeds the span.
        int64_t jitter =
            static_cast<int64_t>(rng() % static_cast<uint64_t>(std::max<int64_t>(1, span / count)));
        // The last one lies exactly at the newest time, so "today" always holds a contact.
        c.timestamp = i + 1 == count ? newest : std::min(newest, base + jitter);
        // A few callsigns come back often: pick with a skew towards the front of the pool.
        double u = std::uniform_real_distribution<double>(0, 1)(rng);
        // Cubing a uniform value pulls picks to the front: u below 0.5 maps into the first eighth
        // of the pool, so half of all contacts go to that eighth.
        size_t idx = static_cast<size_t>(u * u * u * static_cast<double>(pool.size()));
        c.to_callsign = pool[std::min(idx, pool.size() - 1)];
        // With more than one own callsign, roughly one contact in five goes to one of the others;
        // the first own callsign gets the rest.
        c.from_callsign = own.size() > 1 && rng() % 5 == 0 ? own[1 + rng() % (own.size() - 1)] : own[0];
        // The place depends only on the callsign's hash, so within one build a callsign always
        // gets the same square. One contact in ten has no grid, and half of the rest get "mk"
        // appended, which makes a six-character locator.
        const GridPlace& to = places[std::hash<std::string>{}(c.to_callsign) % places.size()];
        c.to_grid = rng() % 10 == 0 ? "" : std::string(to.grid) + (rng() % 2 ? "" : "mk");
        c.from_grid = "PM00";
        c.to_comment = comments[rng() % (sizeof comments / sizeof comments[0])];
        c.mode = modes[rng() % 5];
        // A missing relay field falls back to "" or 0; the contact's own frequency is the relay's
        // receive frequency.
        if (!relays.empty()) {
            const auto& r = relays[rng() % relays.size()];
            c.relay_name = r.value("name", "");
            c.relay_admin = r.value("admin", "");
            c.tx_freq_hz = r.value("txFreqHz", int64_t{0});
            c.rx_freq_hz = r.value("rxFreqHz", int64_t{0});
            c.freq_hz = c.rx_freq_hz;
        }
        out.push_back(std::move(c));
    }
    // Sorted oldest first; the jitter lets neighbouring contacts swap places before this step.
    std::sort(out.begin(), out.end(),
              [](const Contact& a, const Contact& b) { return a.timestamp < b.timestamp; });
    return out;
}

// Relays use their own engine and a 64-callsign admin pool seeded from seed + 1000, so they do not
// depend on the contact draws.
std::vector<nlohmann::json> generate_relays(uint64_t seed, int count) {
    static const char* named[] = {"K-Relay",      "北京 439.460",  "上海中继",   "杭州西湖中继",
                                  "Echo Test",    "广州 YVO 中继", "深圳湾中继", "成都天府中继",
                                  "武汉江城中继", "西安古城中继"};
    std::mt19937_64 rng(seed * 104729 + 3);
    auto pool = callsign_pool(seed + 1000, 64);
    std::vector<nlohmann::json> out;
    for (int i = 0; i < count; ++i) {
        char fallback[32];
        std::snprintf(fallback, sizeof fallback, "中继 %03d", i + 1);
        // The first ten relays take the fixed names; later ones are numbered from i + 1 and padded
        // to three digits, so i = 10 gives "中继 011".
        std::string name = i < 10 ? named[i] : fallback;
        int64_t rx = 4300000 + static_cast<int64_t>(rng() % 1000) * 125; // 430.0000 .. 442.4875 MHz
        // Transmit lies below receive by one of two offsets, chosen at random for each relay.
        int64_t tx = rx - (rng() % 2 ? 50000 : 80000);
        // Uids step by 7 from 100000 (i = 3 gives 100021); every fourth relay (i = 3, 7, ...) is
        // DMR, and admins cycle through the pool.
        out.push_back({{"uid", 100000 + i * 7},
                       {"name", name},
                       {"txFreqHz", tx},
                       {"rxFreqHz", rx},
                       {"mode", i % 4 == 3 ? "DMR" : "FM"},
                       {"admin", pool[static_cast<size_t>(i) % pool.size()]},
                       {"onlineCount", static_cast<int>(rng() % 40)}});
    }
    return out;
}

// Shuffles the relay indices with an engine seeded from `seed` and takes the first `count`, so the
// picks are distinct relays and never more than there are relays.
std::vector<std::string> pick_pinned(uint64_t seed, const std::vector<nlohmann::json>& relays, int count) {
    std::vector<size_t> idx(relays.size());
    for (size_t i = 0; i < idx.size(); ++i)
        idx[i] = i;
    std::mt19937_64 rng(seed * 31 + 5);
    std::shuffle(idx.begin(), idx.end(), rng);
    std::vector<std::string> out;
    for (int i = 0; i < count && static_cast<size_t>(i) < idx.size(); ++i)
        out.push_back(uid_text(relays[idx[i]]["uid"]));
    return out;
}

} // namespace yvo::sim
