#include "signature/scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace signature {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr Level all_levels[] = {Level::Scalar, Level::Sse2, Level::Avx2};
constexpr Level vector_levels[] = {Level::Sse2, Level::Avx2};

Signature parse(const std::string& text) {
  auto parsed = parse_signature(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return std::move(parsed).value();
}

std::vector<Signature> parse_all(const std::vector<std::string>& texts) {
  std::vector<Signature> signatures;
  for (const auto& text : texts) signatures.push_back(parse(text));
  return signatures;
}

// The offsets of each signature's matches from `base`.
std::vector<std::vector<std::ptrdiff_t>> offsets(const std::vector<Matches>& found, const std::uint8_t* base) {
  std::vector<std::vector<std::ptrdiff_t>> result;
  for (const Matches& matches : found) {
    auto& row = result.emplace_back();
    for (const std::uint8_t* match : matches) row.push_back(match - base);
  }
  return result;
}

// Every vector level the CPU runs finds what the scalar reference finds.
void expect_levels_agree(const Scanner& scanner, std::span<const Region> regions, const std::uint8_t* base,
                         const std::string& trace) {
  const auto reference = offsets(scanner.scan(regions, Level::Scalar), base);
  for (const Level level : vector_levels) {
    if (!supported(level)) continue;
    EXPECT_EQ(offsets(scanner.scan(regions, level), base), reference) << name(level) << ", " << trace;
  }
}

TEST(Scanner, FindsEachSignatureUpToTheBoundInAddressOrder) {
  // Overlapping occurrences, one at each end and one across the 32-byte
  // block boundary, with a near-match (C3 for C4) between them.
  Bytes bytes(100, 0x90);
  for (const std::size_t at : {0u, 30u, 31u, 50u, 97u}) bytes[at] = 0xC4, bytes[at + 1] = 0xC4, bytes[at + 2] = 0xC4;
  bytes[60] = 0xC4, bytes[61] = 0xC4, bytes[62] = 0xC3;
  const auto signatures = parse_all({"C4 C4 C4", "90 ?? C4", "C4 C4 C4 90 90 90 90 90 90 90 90 90", "CC"});
  const Region regions[] = {bytes};
  const struct {
    std::size_t bound;
    std::vector<std::vector<std::ptrdiff_t>> expected;
  } cases[] = {
      {0, {{0}, {28}, {0}, {}}},  // counts as 1
      {2, {{0, 30}, {28, 29}, {0, 31}, {}}},
      {100, {{0, 30, 31, 50, 97}, {28, 29, 48, 49, 58, 59, 95, 96}, {0, 31}, {}}},
  };
  for (const auto& c : cases) {
    const Scanner scanner(signatures, c.bound);
    for (const Level level : all_levels) {
      if (!supported(level)) continue;
      EXPECT_EQ(offsets(scanner.scan(regions, level), bytes.data()), c.expected)
          << name(level) << ", bound " << c.bound;
    }
  }
}

// A condition turns matches down before they count toward the bound: the
// match it takes beyond the bound's worth of others is still found.
TEST(Scanner, CountsOnlyTheMatchesItsConditionTakes) {
  Bytes bytes(100, 0x90);
  for (const std::size_t at : {10u, 20u, 30u, 40u}) bytes[at] = 0xC4, bytes[at + 1] = static_cast<std::uint8_t>(at);
  const auto signatures = parse_all({"C4 ??", "C4 ??"});
  const Region regions[] = {bytes};
  std::vector<Condition> conditions{[](const std::uint8_t* match) { return match[1] == 40; }, {}};
  const Scanner scanner(signatures, 2, std::move(conditions));
  for (const Level level : all_levels) {
    if (!supported(level)) continue;
    EXPECT_EQ(offsets(scanner.scan(regions, level), bytes.data()),
              (std::vector<std::vector<std::ptrdiff_t>>{{40}, {10, 20}}))
        << name(level);
  }
}

TEST(Scanner, MatchesLieWhollyInsideOneRegion) {
  // Wildcards count: "?? C4" cannot match at a region's first byte nor
  // "C4 ??" at its last; an occurrence split by two regions that touch in
  // memory is no match.
  Bytes bytes(200, 0x90);
  bytes[0] = 0xC4, bytes[99] = 0xC4, bytes[100] = 0xC4, bytes[199] = 0xC4;
  const auto signatures = parse_all({"?? C4", "C4 ??", "C4 C4", "C4"});
  const Region regions[] = {Region(bytes).first(100), Region(bytes).subspan(100)};
  const Scanner scanner(signatures, 10);
  for (const Level level : all_levels) {
    if (!supported(level)) continue;
    EXPECT_EQ(offsets(scanner.scan(regions, level), bytes.data()),
              (std::vector<std::vector<std::ptrdiff_t>>{{98, 198}, {0, 100}, {}, {0, 99, 100, 199}}))
        << name(level);
  }
}

TEST(Scanner, HandlesNoSignaturesNoRegionsAndTinyRegions) {
  const Bytes bytes = {0xC3, 0xC3};
  const Region regions[] = {Region(bytes).first(0), Region(bytes).first(1), Region(bytes).subspan(1)};
  for (const Level level : all_levels) {
    if (!supported(level)) continue;
    EXPECT_TRUE(Scanner({}, 2).scan(regions, level).empty());
    const auto signatures = parse_all({"C3", "C3 C3"});
    const Scanner scanner(signatures, 2);
    EXPECT_EQ(offsets(scanner.scan({}, level), bytes.data()), (std::vector<std::vector<std::ptrdiff_t>>{{}, {}}));
    EXPECT_EQ(offsets(scanner.scan(regions, level), bytes.data()),
              (std::vector<std::vector<std::ptrdiff_t>>{{0, 1}, {}}));
  }
}

// A random signature of 1 to 24 bytes, about a third of them wildcards, at
// least one fixed; bytes drawn from a small alphabet when `alphabet` is set,
// so that signatures and buffers resemble each other.
std::string random_signature(std::mt19937& random, int alphabet) {
  const auto size = std::uniform_int_distribution<int>(1, 24)(random);
  const int fixed_at = std::uniform_int_distribution<int>(0, size - 1)(random);
  std::string text;
  for (int i = 0; i < size; ++i) {
    if (i != fixed_at && random() % 3 == 0) {
      text += "?? ";
      continue;
    }
    const auto value = alphabet > 0 ? random() % static_cast<unsigned>(alphabet) : random() % 256;
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    text += hex_digits[value >> 4];
    text += hex_digits[value & 0xF];
    text += ' ';
  }
  return text;
}

// Writes the signature's bytes at `at`, a random byte for each wildcard.
void plant(std::mt19937& random, const Signature& signature, Bytes& bytes, std::size_t at) {
  for (std::size_t i = 0; i < signature.size() && at + i < bytes.size(); ++i) {
    bytes[at + i] = signature.fixed(i) ? signature.values()[i] : static_cast<std::uint8_t>(random());
  }
}

TEST(Scanner, VectorLevelsAgreeWithTheReferenceOnRandomInput) {
  std::mt19937 random(21);
  for (int round = 0; round < 300; ++round) {
    const int alphabet = round % 3 == 0 ? 0 : 2 + round % 6;
    const auto count = std::uniform_int_distribution<int>(1, round % 10 == 0 ? 40 : 12)(random);
    std::vector<Signature> signatures;
    for (int i = 0; i < count; ++i) signatures.push_back(parse(random_signature(random, alphabet)));
    Bytes bytes(std::uniform_int_distribution<std::size_t>(0, 700)(random));
    for (auto& byte : bytes)
      byte = static_cast<std::uint8_t>(alphabet > 0 ? random() % static_cast<unsigned>(alphabet) : random());
    for (int i = 0; i < 8 && !bytes.empty(); ++i) {
      const auto& signature = signatures[random() % signatures.size()];
      // Often at either end or about a 16- or 32-byte boundary.
      const std::size_t at = random() % 2   ? random() % bytes.size()
                             : random() % 2 ? bytes.size() - std::min(bytes.size(), signature.size() + random() % 3)
                                            : (random() % (bytes.size() / 32 + 1)) * 32 + random() % 5 - 2;
      if (at < bytes.size()) plant(random, signature, bytes, at);
    }
    // Split into up to three regions at random points.
    std::vector<Region> regions;
    std::size_t from = 0;
    while (from < bytes.size()) {
      const std::size_t size = random() % 3 == 0 ? bytes.size() - from : random() % (bytes.size() - from) + 1;
      regions.push_back(Region(bytes).subspan(from, size));
      from += size;
    }
    const Scanner scanner(signatures, 1 + random() % 4);
    expect_levels_agree(scanner, regions, bytes.data(), "round " + std::to_string(round));
  }
}

TEST(Scanner, VectorLevelsAgreeWhereEveryPositionIsANearMatch) {
  // Each buffer repeats one signature's bytes with its last fixed byte off
  // by one, at every phase, so every filter reports every position and the
  // full check must turn each down; true copies sit at the ends and across
  // block boundaries.
  const auto signatures = parse_all({
      "48 89 5C 24 ?? 57 48 83 EC 20",
      "E8 ?? ?? ?? ?? 48 8B D8",
      "C4 C4 C4 C4 C4 C4 C4 C4 C4 C5",
      "?? ?? A6 A6 ?? ?? ?? ?? ?? A7",
      "4C 8D 05 ?? ?? ?? ??",
      "9A",
  });
  for (std::size_t s = 0; s < signatures.size(); ++s) {
    const Signature& signature = signatures[s];
    std::size_t last_fixed = signature.size() - 1;
    while (!signature.fixed(last_fixed)) --last_fixed;
    for (std::size_t phase = 0; phase < signature.size(); ++phase) {
      Bytes near(signature.values().begin(), signature.values().end());
      near[last_fixed] = static_cast<std::uint8_t>(near[last_fixed] + 1);
      Bytes bytes;
      while (bytes.size() < 257 + phase) bytes.insert(bytes.end(), near.begin(), near.end());
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(phase));
      std::mt19937 random(static_cast<unsigned>(s * 100 + phase));
      for (const std::size_t at :
           {std::size_t{0}, std::size_t{31}, std::size_t{62}, std::size_t{128}, bytes.size() - signature.size()}) {
        plant(random, signature, bytes, at);
      }
      const Region regions[] = {bytes};
      for (const std::size_t bound : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
        const Scanner scanner(signatures, bound);
        expect_levels_agree(scanner, regions, bytes.data(),
                            "signature " + std::to_string(s) + ", phase " + std::to_string(phase));
      }
    }
  }
}

TEST(Scanner, ReportsEachOfTwoEqualSignatures) {
  const Bytes bytes(64, 0xAB);
  const auto signatures = parse_all({"AB AB", "AB AB", "AB"});
  const Region regions[] = {bytes};
  const Scanner scanner(signatures, 2);
  for (const Level level : all_levels) {
    if (!supported(level)) continue;
    EXPECT_EQ(offsets(scanner.scan(regions, level), bytes.data()),
              (std::vector<std::vector<std::ptrdiff_t>>{{0, 1}, {0, 1}, {0, 1}}))
        << name(level);
  }
}

}  // namespace
}  // namespace signature
