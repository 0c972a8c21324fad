#include "filter/boundedpattern.h"

#include <QHash>
#include <QStringList>

#include <re2/re2.h>

#include <algorithm>
#include <atomic>

#include "filter/linearform.h"

namespace {

// A pattern's second engine, for the texts it meets again, is made only while the engines together
// leave a quarter of the budget to new patterns (64 of them at their first size).
const qint64 kFirstEngineMemory = BoundedPattern::kLinearEngineMemory;
const qint64 kGrownMemory = BoundedPattern::kLinearMemory / 4 * 3;

std::atomic<qint64> linearHeld{0};
// Counts every return of memory to the budget: a pattern that found the budget spent tries again
// once this has moved.
std::atomic<quint64> linearReleases{0};

bool reserve(qint64 bytes, qint64 limit)
{
    qint64 held = linearHeld.load(std::memory_order_relaxed);
    do {
        if (held + bytes > limit)
            return false;
    } while (!linearHeld.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

void release(qint64 bytes)
{
    if (bytes <= 0)
        return;
    linearHeld.fetch_sub(bytes, std::memory_order_relaxed);
    linearReleases.fetch_add(1, std::memory_order_release);
}

// What an engine of `programSize` instructions needs to judge a text of `textBytes` from its
// cache. Its automaton makes up to one state per byte of the text, each listing part of the
// program, and a first-match search gets a third of the engine's memory (the rest goes to the
// program and the longest-match and reverse automata): four bytes per instruction and text byte
// cover the states the rewritten rule patterns make, with room to spare. An engine for several
// texts needs the sum of theirs.
qint64 memoryFor(int programSize, int textBytes)
{
    return 4 * qint64(programSize) * (qint64(textBytes) + 2);
}

std::atomic<quint64> quickCount{0}, carefulCount{0}, linearCount{0}, undecidedCount{0};

// Both engines see the same characters: QString's UTF-16 units as code points, RE2 their UTF-8.
bool isAscii(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

} // namespace

BoundedPattern::Tally BoundedPattern::tally()
{
    Tally t;
    t.quick = quickCount.load(std::memory_order_relaxed);
    t.careful = carefulCount.load(std::memory_order_relaxed);
    t.linear = linearCount.load(std::memory_order_relaxed);
    t.undecided = undecidedCount.load(std::memory_order_relaxed);
    return t;
}

qint64 BoundedPattern::linearMemoryHeld()
{
    return linearHeld.load(std::memory_order_relaxed);
}

BoundedPattern::BoundedPattern(const QString& pattern)
    : pattern(pattern), quick(bounded(pattern, kQuickMatchLimit, false))
{
}

BoundedPattern::~BoundedPattern()
{
    linear.reset();
    grown.reset();
    release(linearBudget + grownBudget);
}

QString BoundedPattern::bounded(const QString& pattern, int limit, bool interpreted)
{
    static const QStringList startItems{
        "UTF", "UTF8", "UCP", "NOTEMPTY", "NOTEMPTY_ATSTART", "NO_AUTO_POSSESS", "NO_DOTSTAR_ANCHOR", "NO_JIT",
        "NO_START_OPT", "CR", "LF", "CRLF", "ANYCRLF", "ANY", "NUL", "BSR_ANYCRLF", "BSR_UNICODE"};
    static const QRegularExpression limitItem(QStringLiteral("^LIMIT_(MATCH|DEPTH|HEAP|RECURSION)=[0-9]+$"));
    int at = 0;
    while (pattern.midRef(at).startsWith(QLatin1String("(*"))) {
        const int close = pattern.indexOf(QLatin1Char(')'), at + 2);
        if (close < 0)
            break;
        const QString name = pattern.mid(at + 2, close - at - 2);
        if (!startItems.contains(name) && !limitItem.match(name).hasMatch())
            break;
        at = close + 1;
    }
    QString bound = QStringLiteral("(*LIMIT_MATCH=%1)").arg(limit);
    if (interpreted)
        bound.prepend(QStringLiteral("(*NO_JIT)"));
    return QString(pattern).insert(at, bound);
}

BoundedPattern::Outcome BoundedPattern::match(const QString& subject)
{
    if (linearState == Taken) {
        const Outcome decided = decideLinear(subject);
        if (decided != Undecided) {
            linearCount.fetch_add(1, std::memory_order_relaxed);
            return decided;
        }
    }
    const QRegularExpressionMatch first = quick.match(subject);
    // A match that ends at a limit is reported as not valid.
    if (first.isValid()) {
        quickCount.fetch_add(1, std::memory_order_relaxed);
        return first.hasMatch() ? Match : NoMatch;
    }
    // The library refuses a text that is not valid UTF-16 as it refuses a match that runs out, and
    // so does every engine: it stays undecided, and takes no linear engine.
    if (!subject.isValidUtf16()) {
        undecidedCount.fetch_add(1, std::memory_order_relaxed);
        return Undecided;
    }
    if (!careful)
        careful.reset(new QRegularExpression(bounded(pattern, kCarefulMatchLimit, true)));
    const QRegularExpressionMatch second = careful->match(subject);
    if (second.isValid()) {
        carefulCount.fetch_add(1, std::memory_order_relaxed);
        return second.hasMatch() ? Match : NoMatch;
    }
    if (linearDue()) {
        takeLinear();
        const Outcome decided = decideLinear(subject);
        if (decided != Undecided) {
            linearCount.fetch_add(1, std::memory_order_relaxed);
            return decided;
        }
    }
    undecidedCount.fetch_add(1, std::memory_order_relaxed);
    return Undecided;
}

BoundedPattern::Outcome BoundedPattern::matchLinear(const QString& subject)
{
    if (!subject.isValidUtf16())
        return Undecided;
    if (linearDue())
        takeLinear();
    return decideLinear(subject);
}

// Not tried yet, or waiting for memory that has since been given back.
bool BoundedPattern::linearDue() const
{
    return linearState == Untried ||
           (linearState == Waiting && linearReleases.load(std::memory_order_acquire) != releasesSeen);
}

void BoundedPattern::takeLinear()
{
    if (linearState == Untried) {
        linearState = Refused;
        if (!quick.isValid())
            return;
        const LinearForm form = LinearForm::of(pattern);
        if (form.text.isNull())
            return;
        linearText = form.text.toStdString();
        linearCaseless = form.caseless;
    }
    // Read first, so that a release between the two is not missed.
    releasesSeen = linearReleases.load(std::memory_order_acquire);
    if (!reserve(kFirstEngineMemory, kLinearMemory)) {
        linearState = Waiting;
        return;
    }
    linearBudget = kFirstEngineMemory;
    linear = engine(linearBudget);
    if (!linear) {
        release(linearBudget);
        linearBudget = 0;
        linearState = Refused;
        return;
    }
    linearState = Taken;
}

std::unique_ptr<re2::RE2> BoundedPattern::engine(qint64 memory) const
{
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(memory);
    std::unique_ptr<re2::RE2> made(new re2::RE2(linearText, options));
    if (!made->ok())
        made.reset();
    return made;
}

// The texts are kept newest first.
bool BoundedPattern::seenAgain(uint hash, int bytes)
{
    const Seen text{hash, bytes};
    const auto at = std::find(recent.begin(), recent.end(), text);
    if (at != recent.end()) {
        std::rotate(recent.begin(), at, at + 1);
        return true;
    }
    std::rotate(recent.begin(), recent.end() - 1, recent.end());
    recent.front() = text;
    return false;
}

re2::RE2* BoundedPattern::cachingEngine(uint hash, int bytes)
{
    const Seen text{hash, bytes};
    const int program = linear->ProgramSize();
    const qint64 needed = memoryFor(program, bytes);
    if (needed <= linearBudget)
        return linear.get();
    for (int k = 0; k < keptCount; ++k)
        if (kept[size_t(k)] == text)
            return grown.get();
    // Texts no longer among the last judged give up their room (their states go at the next reset
    // of the cache).
    int left = 0;
    keptMemory = 0;
    for (int k = 0; k < keptCount; ++k) {
        if (std::find(recent.begin(), recent.end(), kept[size_t(k)]) == recent.end())
            continue;
        kept[size_t(left++)] = kept[size_t(k)];
        keptMemory += memoryFor(program, kept[size_t(k)].bytes);
    }
    keptCount = left;
    if (keptMemory + needed > grownBudget) {
        // A new engine starts with an empty cache, so it at least doubles, up to what every text
        // judged lately would need: a turn of them makes it grow a few times, not at each text.
        qint64 lately = 0;
        for (const Seen& seen : recent)
            if (seen.bytes >= 0)
                lately += memoryFor(program, seen.bytes);
        const qint64 least = keptMemory + needed;
        qint64 wanted = std::max(least, std::min(2 * grownBudget, lately));
        // Where the budget has no room for all of them, the texts kept stay fast and this one is
        // judged as a new text is: an engine too small for its texts would build their states
        // again at every turn, which costs more.
        if (!reserve(wanted - grownBudget, kGrownMemory)) {
            wanted = least;
            if (!reserve(wanted - grownBudget, kGrownMemory))
                return linear.get();
        }
        // The old engine gives up its memory before the new one takes any.
        grown.reset();
        grownBudget = wanted;
        grown = engine(grownBudget);
        if (!grown) {
            release(grownBudget);
            grownBudget = 0;
            keptCount = 0;
            keptMemory = 0;
            return linear.get();
        }
    }
    kept[size_t(keptCount++)] = text;
    keptMemory += needed;
    return grown.get();
}

BoundedPattern::Outcome BoundedPattern::decideLinear(const QString& subject)
{
    if (!linear)
        return Undecided;
    // The library refuses a text that is not valid UTF-16 (an undecided match there too).
    if ((linearCaseless && !isAscii(subject)) || !subject.isValidUtf16())
        return Undecided;
    const QByteArray text = subject.toUtf8();
    // A text met for the first time goes to the first engine: where the automaton makes a state at
    // nearly every byte and these do not fit, RE2 soon runs its slower engine instead, which costs
    // less than building states that may never serve again. A text met again goes to an engine
    // that keeps all of its states, where the budget has room for them.
    const uint hash = qHash(text);
    const re2::RE2& decider = seenAgain(hash, text.size()) ? *cachingEngine(hash, text.size()) : *linear;
    return re2::RE2::PartialMatch(re2::StringPiece(text.constData(), size_t(text.size())), decider) ? Match : NoMatch;
}
