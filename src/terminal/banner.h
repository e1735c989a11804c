// The program banner and the usage text, both for a generation mode.
//
// The frame and headings are coloured only when colours are on; the title line
// and the lines with inline labels carry their colour sequences in every case.
// Each text is written with a single `Write`.
//
// Thread safety: may be called from any thread once the colours are decided.
#pragma once

#include <string>
#include <string_view>

namespace qor99::terminal {

// An external address of the service behind a reverse proxy, as shown in the
// usage text and the option help.
inline constexpr std::string_view kExampleExternalURL = "https://qor99.example.com";

// The banner for `mode` ("qor99" or "bip39"): frame, title with the mode tag,
// security notice.
void PrintBanner(std::string_view mode);

// The usage text for `mode`: synopsis, mode, commands, options, word counts,
// identity formats and examples.
void PrintUsage(std::string_view mode);

// The texts the two functions write, for the given mode.
std::string BannerText(std::string_view mode);
std::string UsageText(std::string_view mode);

}  // namespace qor99::terminal
