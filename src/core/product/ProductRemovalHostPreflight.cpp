#include "product/ProductRemovalHostPreflight.h"

#include <QCollator>
#include <QStringView>

#include <algorithm>
#include <array>
#include <map>

namespace varnel {

namespace {

const QString supportedProductId = QStringLiteral("de.varnelaudio.varnelsynthesizer");

// Compared with the lower-cased bundle identifier. The product's own standalone application
// carries the product identifier as its bundle identifier.
constexpr std::array<QStringView, 3> blockingBundleIdentifiers = {
    u"de.varnelaudio.varnelsynthesizer",
    u"com.apple.logic10",
    u"com.cockos.reaper",
};

constexpr std::array<QStringView, 3> blockingBundleIdentifierPrefixes = {
    u"com.steinberg.cubase",
    u"com.ableton.live",
    u"com.presonus.studioone",
};

struct NameRule {
    enum class Match { equals, beginsWith };
    Match match;
    QStringView text;
};

// Compared case-sensitively with the application's name and with its executable name.
constexpr std::array<NameRule, 8> blockingNames = {{
    {NameRule::Match::equals, u"Varnel Synthesizer"},
    {NameRule::Match::equals, u"Cubase"},
    {NameRule::Match::beginsWith, u"Cubase "},
    {NameRule::Match::equals, u"Live"},
    {NameRule::Match::beginsWith, u"Ableton Live"},
    {NameRule::Match::equals, u"Logic Pro"},
    {NameRule::Match::equals, u"REAPER"},
    {NameRule::Match::equals, u"Studio One"},
}};

// An empty text counts as absent, so that no blocker is ever shown without a name.
const QString* present(const std::optional<QString>& text) {
    return text && !text->isEmpty() ? &*text : nullptr;
}

bool bundleIdentifierBlocks(const QString& bundleIdentifier) {
    const QString lowered = bundleIdentifier.toLower();
    return std::ranges::any_of(blockingBundleIdentifiers,
                               [&](QStringView blocking) { return lowered == blocking; }) ||
           std::ranges::any_of(blockingBundleIdentifierPrefixes,
                               [&](QStringView prefix) { return lowered.startsWith(prefix); });
}

bool nameBlocks(const QString& name) {
    return std::ranges::any_of(blockingNames, [&](const NameRule& rule) {
        return rule.match == NameRule::Match::equals ? name == rule.text
                                                     : name.startsWith(rule.text);
    });
}

bool isBlocking(const RunningApplicationDescriptor& application) {
    if (const QString* bundleIdentifier = present(application.bundleIdentifier);
        bundleIdentifier && bundleIdentifierBlocks(*bundleIdentifier)) {
        return true;
    }
    for (const auto* text : {&application.localizedName, &application.executableName}) {
        if (const QString* name = present(*text); name && nameBlocks(*name)) {
            return true;
        }
    }
    return false;
}

// The first present of name, executable name and bundle identifier as reported; a blocking
// application always has one, since the text that matched is present.
QString displayName(const RunningApplicationDescriptor& application) {
    for (const auto* text :
         {&application.localizedName, &application.executableName, &application.bundleIdentifier}) {
        if (const QString* name = present(*text)) {
            return *name;
        }
    }
    return {};
}

} // namespace

std::vector<BlockingHostProcess> ProductRemovalHostPreflight::blockers(
    const QString& productId,
    const std::vector<RunningApplicationDescriptor>& runningApplications) const {
    if (productId != supportedProductId) {
        throw ProductRemovalHostPreflightError(
            ProductRemovalHostPreflightErrorCode::unsupportedProduct);
    }
    std::map<std::int32_t, BlockingHostProcess> byProcess;
    for (const RunningApplicationDescriptor& application : runningApplications) {
        if (isBlocking(application)) {
            byProcess.insert_or_assign(
                application.processIdentifier,
                BlockingHostProcess{application.processIdentifier, displayName(application)});
        }
    }
    std::vector<BlockingHostProcess> hosts;
    hosts.reserve(byProcess.size());
    for (auto& entry : byProcess) {
        hosts.push_back(std::move(entry.second));
    }
    // A strict weak order, as sorting requires: names that collate alike ignoring case are told
    // apart by their exact text, and identical names by the process identifier, so every input
    // order gives the same list.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::ranges::sort(hosts, [&](const BlockingHostProcess& a, const BlockingHostProcess& b) {
        if (const int order = collator.compare(a.displayName, b.displayName); order != 0) {
            return order < 0;
        }
        if (a.displayName != b.displayName) {
            return a.displayName < b.displayName;
        }
        return a.processIdentifier < b.processIdentifier;
    });
    return hosts;
}

} // namespace varnel
