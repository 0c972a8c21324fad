/*
 * Keeps rules findable two ways: by whole pattern text through the open-addressed id table, and by
 * the literal texts their matches must contain through one gram table per gram length. addRule
 * takes an id from the free list or appends one, sets which part of the address the rule reads,
 * files each literal LiteralReader finds and records the id by pattern; dropRule undoes each of
 * these steps. collectCandidates walks every gram of an address through a table's Bloom filter and
 * cells and compares each literal whole. tryRule then builds the rule's pattern on first use and
 * matches it against host, path or both.
 */
#include "filter/literalindex.h"

#include <algorithm>

// Stops at the first empty slot; insertId keeps at most half the slots filled, so some slot is
// always empty and the loop ends.
int LiteralIndex::findId(const QString& text, uint hash) const
{
    const size_t mask = idSlots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const int id = idSlots[i];
        if (id < 0)
            return -1;
        const Rule& rule = rules[size_t(id)];
        if (rule.hash == hash && rule.pattern == text)
            return id;
    }
}

void LiteralIndex::placeId(int id)
{
    const size_t mask = idSlots.size() - 1;
    size_t i = rules[size_t(id)].hash & mask;
    while (idSlots[i] >= 0)
        i = (i + 1) & mask;
    idSlots[i] = id;
}

void LiteralIndex::insertId(int id)
{
    // Doubles before the table would pass half full: with 64 slots and 32 ids, the 33rd gives 66 >
    // 64, so every held id is re-placed under a 128-slot mask.
    if (size_t(idCount + 1) * 2 > idSlots.size()) {
        std::vector<int> old(idSlots.size() * 2, -1);
        old.swap(idSlots);
        for (int held : old)
            if (held >= 0)
                placeId(held);
    }
    placeId(id);
    ++idCount;
}

void LiteralIndex::eraseId(int id)
{
    const size_t mask = idSlots.size() - 1;
    size_t gap = rules[size_t(id)].hash & mask;
    // An id not found before an empty slot is not in the table: nothing changes and idCount stays
    // as it is.
    while (idSlots[gap] != id) {
        if (idSlots[gap] < 0)
            return;
        gap = (gap + 1) & mask;
    }
    eraseShiftingBack(
        idSlots, gap, -1, [](int held) { return held >= 0; },
        [this](int held) { return size_t(rules[size_t(held)].hash); });
    --idCount;
}

int LiteralIndex::addRule(const QString& text, RuleMatcher::Subject subject, uint hash)
{
    int id;
    if (freeRules.empty()) {
        id = int(rules.size());
        rules.emplace_back();
    } else {
        id = freeRules.back();
        freeRules.pop_back();
    }
    Rule& rule = rules[size_t(id)];
    // A null text is kept as an empty, non-null string.
    rule.pattern = text.isNull() ? QStringLiteral("") : text;
    // A HostAndPath subject always reads host and path; for any other subject a leading '.' limits
    // the rule to the path and a leading '^' to the host.
    rule.kind = subject == RuleMatcher::HostAndPath                ? OnHostAndPath
                : text.startsWith(QLatin1Char('.'))    ? OnPath
                : text.startsWith(QLatin1Char('^'))    ? OnHost
                                                       : OnHostAndPath;
    rule.live = true;
    rule.hash = hash;
    Literals found;
    // Filed only when the whole pattern reads; otherwise any literals found for earlier
    // alternatives are ignored and firstLiteral stays -1.
    rule.filed = LiteralReader::read(text, &found);
    if (rule.filed)
        for (int k = 0; k < found.count(); ++k)
            file(id, found.text(k), found.size(k));
    // Every rule enters the id table, filed or not.
    insertId(id);
    return id;
}

void LiteralIndex::dropRule(int id)
{
    Rule& rule = rules[size_t(id)];
    // Walks the rule's own list, unlinking each literal from its cell's chain, at its head or
    // after its predecessor.
    for (int li = rule.firstLiteral; li >= 0;) {
        Literal& literal = literals[size_t(li)];
        GramTable& table = grams[qMin(literal.textSize, kMaxGram) - kMinGram];
        const int at = table.find(literal.key);
        if (at >= 0) {
            GramTable::Cell& slot = table.cells[size_t(at)];
            if (slot.head == li) {
                slot.head = literal.next;
            } else {
                int before = slot.head;
                while (before >= 0 && literals[size_t(before)].next != li)
                    before = literals[size_t(before)].next;
                if (before >= 0)
                    literals[size_t(before)].next = literal.next;
            }
            // A cell whose chain becomes empty is erased, shifting later cells of its run back.
            if (--slot.size == 0)
                table.erase(at);
        }
        --table.literals;
        // The key's Bloom bit stays set; stale counts such literals until rebuildBloom clears it.
        ++table.stale;
        const int next = literal.nextOfRule;
        deadChars += size_t(literal.textSize);
        // A reset literal has rule -1, which compactChars skips.
        literal = Literal();
        freeLiterals.push_back(li);
        li = next;
    }
    eraseId(id);
    rule = Rule();
    freeRules.push_back(id);
    // Compacts only past 65536 dead characters and when they make up more than half of chars.
    if (deadChars > kDeadCharsBeforeCompacting && deadChars * 2 > chars.size())
        compactChars();
}

void LiteralIndex::compactChars()
{
    std::vector<QChar> kept;
    kept.reserve(chars.size() - deadChars);
    // Copies live texts in literal order and points each literal at its new place.
    for (Literal& literal : literals) {
        if (literal.rule < 0)
            continue;
        const int at = int(kept.size());
        kept.insert(kept.end(), chars.begin() + literal.textAt, chars.begin() + literal.textAt + literal.textSize);
        literal.textAt = at;
    }
    chars.swap(kept);
    deadChars = 0;
}

void LiteralIndex::file(int rule, const QChar* text, int size)
{
    // Literals of 2 or 3 characters are filed under their whole text; longer ones under one of
    // their 4-character grams. size must be at least kMinGram.
    const int gram = qMin(size, kMaxGram);
    GramTable& table = grams[gram - kMinGram];
    // The least crowded gram of the literal, so that no chain grows long.
    int offset = 0;
    quint64 key = gramKey(text, gram);
    int crowd = INT_MAX;
    // Stops at the first gram with an empty chain. For "tracker", if "trac" already heads 3
    // literals and "rack" none, it files under offset 1.
    for (int o = 0; o + gram <= size && crowd > 0; ++o) {
        const quint64 k = o == 0 ? key : gramKey(text + o, gram);
        const int at = table.find(k);
        const int size = at < 0 ? 0 : table.cells[size_t(at)].size;
        if (size < crowd) {
            crowd = size;
            offset = o;
            key = k;
        }
    }
    int li;
    if (freeLiterals.empty()) {
        li = int(literals.size());
        literals.emplace_back();
    } else {
        li = freeLiterals.back();
        freeLiterals.pop_back();
    }
    // insert may grow the table, so the cell is taken only here, after all finds.
    GramTable::Cell& slot = table.insert(key);
    Rule& owner = rules[size_t(rule)];
    const int textAt = int(chars.size());
    chars.insert(chars.end(), text, text + size);
    // The literal goes to the head of both its cell's chain and its rule's list.
    literals[size_t(li)] = Literal{key, rule, offset, slot.head, owner.firstLiteral, textAt, size};
    slot.head = li;
    ++slot.size;
    owner.firstLiteral = li;
    ++table.literals;
    // Rebuilds once literals × 16 passes the bit count: at 4096 bits the 257th literal gives 4112,
    // and the filter grows to 16384 bits, the first power of two reaching 257 × 32.
    if (quint32(table.literals) * kBloomRebuildBitsPerLiteral > table.bloomMask + 1)
        table.rebuildBloom();
    else
        table.markBloom(key);
}

bool LiteralIndex::tryRule(Rule& rule, const QString& host, const QString& path, const QString& hostAndPath,
                           bool undecidedMatches)
{
    // The expression is built once and its validity kept; an invalid rule never matches.
    if (!rule.expression) {
        rule.expression.reset(new BoundedPattern(rule.pattern));
        rule.valid = rule.expression->isValid();
    }
    if (!rule.valid)
        return false;
    const QString& subject = rule.kind == OnHost ? host : rule.kind == OnPath ? path : hostAndPath;
    const BoundedPattern::Outcome outcome = rule.expression->match(subject);
    return outcome == BoundedPattern::Undecided ? undecidedMatches : outcome == BoundedPattern::Match;
}

void LiteralIndex::collectCandidates(const QString& hostAndPath, int hostLength)
{
    candidates.clear();
    // A new request number makes every earlier tried mark stale, so no rule needs clearing between
    // requests.
    ++request;
    const QChar* text = hostAndPath.constData();
    const int length = hostAndPath.size();
    for (int gram = kMinGram; gram <= kMaxGram; ++gram) {
        const GramTable& table = grams[gram - kMinGram];
        if (table.literals == 0)
            continue;
        const quint64* bloom = table.bloom.data();
        const quint32 mask = table.bloomMask;
        for (int p = 0; p + gram <= length; ++p) {
            const quint64 key = gramKey(text + p, gram);
            // A clear Bloom bit proves the gram is filed nowhere, sparing the table look-up.
            const quint32 bit = bloomSlot(key) & mask;
            if (!(bloom[bit >> 6] & (quint64(1) << (bit & 63))))
                continue;
            const int at = table.find(key);
            if (at < 0)
                continue;
            for (int li = table.cells[size_t(at)].head; li >= 0;) {
                const Literal& literal = literals[size_t(li)];
                li = literal.next;
                // The literal was filed under the gram at its offset, so its text would start
                // offset characters before p.
                const int start = p - literal.offset;
                const int size = literal.textSize;
                if (start < 0 || start + size > length)
                    continue;
                Rule& rule = rules[size_t(literal.rule)];
                if (rule.tried == request || rule.firstRow == kNoRow)
                    continue;
                // Host rules must lie within the first hostLength characters, path rules start at
                // or after them: with hostLength 11, a path literal at start 5 is skipped.
                if ((rule.kind == OnHost && start + size > hostLength) || (rule.kind == OnPath && start < hostLength))
                    continue;
                // A shared gram proves only 2 to 4 characters; the whole text is compared.
                if (std::memcmp(text + start, chars.data() + literal.textAt, size_t(size) * sizeof(QChar)) != 0)
                    continue;
                rule.tried = request;
                candidates.push_back(literal.rule);
            }
        }
    }
}
