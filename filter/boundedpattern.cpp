#include "filter/boundedpattern.h"

#include <QStringList>

#include <re2/re2.h>

#include <atomic>

#include "filter/linearform.h"

namespace {

// Each linear engine holds at most this much (its program and its state cache; a pattern that
// needs more is refused), and at most this many exist at once, so that a rules list of any size
// costs a bounded amount; patterns beyond them keep the bounded decision.
const int64_t kLinearEngineMemory = 256 << 10;
const int kMaxLinearEngines = 256;
std::atomic<int> linearEngines{0};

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

BoundedPattern::BoundedPattern(const QString& pattern)
    : pattern(pattern), quick(bounded(pattern, kQuickMatchLimit, false))
{
}

BoundedPattern::~BoundedPattern()
{
    if (linear)
        linearEngines.fetch_sub(1, std::memory_order_relaxed);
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
    if (!careful)
        careful.reset(new QRegularExpression(bounded(pattern, kCarefulMatchLimit, true)));
    const QRegularExpressionMatch second = careful->match(subject);
    if (second.isValid()) {
        carefulCount.fetch_add(1, std::memory_order_relaxed);
        return second.hasMatch() ? Match : NoMatch;
    }
    if (linearState == Untried) {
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
    if (linearState == Untried)
        takeLinear();
    return decideLinear(subject);
}

void BoundedPattern::takeLinear()
{
    linearState = Refused;
    if (!quick.isValid())
        return;
    const LinearForm form = LinearForm::of(pattern);
    if (form.text.isNull())
        return;
    linearCaseless = form.caseless;
    if (linearEngines.fetch_add(1, std::memory_order_relaxed) >= kMaxLinearEngines) {
        linearEngines.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kLinearEngineMemory);
    const std::string text = form.text.toStdString();
    std::unique_ptr<re2::RE2> engine(new re2::RE2(text, options));
    if (!engine->ok()) {
        linearEngines.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    linear = std::move(engine);
    linearState = Taken;
}

BoundedPattern::Outcome BoundedPattern::decideLinear(const QString& subject) const
{
    if (!linear)
        return Undecided;
    // The library refuses a text that is not valid UTF-16 (an undecided match there too).
    if ((linearCaseless && !isAscii(subject)) || !subject.isValidUtf16())
        return Undecided;
    const QByteArray text = subject.toUtf8();
    return re2::RE2::PartialMatch(re2::StringPiece(text.constData(), size_t(text.size())), *linear) ? Match : NoMatch;
}
