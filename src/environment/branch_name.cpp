#include "environment/branch_name.hpp"

#include <random>

namespace vornelith::environment::branch_name {

const std::vector<std::string_view>& adjectives() {
  static const std::vector<std::string_view> words = {
      "agile",  "amber",   "arctic",  "autumn", "azure",  "bold",   "brave",   "bright",  "bronze", "calm",
      "cedar",  "clear",   "clever",  "cobalt", "coral",  "cosmic", "crisp",   "cyan",    "daring", "dawn",
      "deep",   "delta",   "dusty",   "eager",  "ember",  "epic",   "fern",    "fierce",  "flint",  "frost",
      "gentle", "gilt",    "glacial", "golden", "granite", "green", "hazy",    "humble",  "icy",    "indigo",
      "iron",   "ivory",   "jade",    "keen",   "lapis",  "lemon",  "light",   "lime",    "lofty",  "lunar",
      "maple",  "marble",  "mellow",  "mint",   "misty",  "mossy",  "noble",   "nova",    "oaken",  "olive",
      "onyx",   "opal",    "pale",    "pearl",  "pine",   "plum",   "polar",   "prime",   "proud",  "pure",
      "quiet",  "rapid",   "raven",   "reed",   "ridge",  "rocky",  "rosy",    "royal",   "ruby",   "rustic",
      "sage",   "sand",    "scarlet", "sharp",  "shell",  "silk",   "silver",  "slate",   "sleek",  "solar",
      "spry",   "stark",   "steel",   "still",  "stone",  "storm",  "sunny",   "sure",    "swift",  "tawny",
      "teal",   "terra",   "thorn",   "tidal",  "timber", "topaz",  "true",    "urban",   "vast",   "velvet",
      "vivid",  "warm",    "wild",    "wise",   "wren",   "young",  "zen",     "zinc",    "zoned",
  };
  return words;
}

const std::vector<std::string_view>& nouns() {
  static const std::vector<std::string_view> words = {
      "anchor", "arch",   "atlas",  "aura",    "basin",   "beacon", "birch",  "blade",  "bloom",  "bluff",
      "bolt",   "bower",  "brook",  "cairn",   "canyon",  "cask",   "cedar",  "cliff",  "cloud",  "comet",
      "cove",   "crane",  "creek",  "crest",   "crown",   "delta",  "dew",    "dune",   "eagle",  "echo",
      "elm",    "ember",  "falcon", "fern",    "field",   "fjord",  "flame",  "flare",  "frost",  "gale",
      "gate",   "glacier", "glen",  "grove",   "haven",   "hawk",   "heath",  "helm",   "heron",  "hill",
      "hollow", "inlet",  "iris",   "isle",    "ivy",     "jade",   "jay",    "keep",   "lake",   "larch",
      "lark",   "leaf",   "ledge",  "light",   "lily",    "linden", "lynx",   "maple",  "marsh",  "meadow",
      "mesa",   "mint",   "mist",   "moon",    "moss",    "oasis",  "oak",    "orbit",  "otter",  "owl",
      "palm",   "path",   "peak",   "petal",   "pine",    "pond",   "quartz", "rain",   "reef",   "ridge",
      "river",  "rock",   "root",   "sage",    "seed",    "shade",  "shore",  "sky",    "slate",  "snow",
      "spark",  "spire",  "spring", "star",    "stone",   "stream", "summit", "surge",  "terra",  "tide",
      "trail",  "vale",   "valley", "vine",    "wave",    "well",   "willow", "wind",   "wing",   "wood",
      "wren",   "yarrow", "zenith",
  };
  return words;
}

std::string generate_branch_name() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto& adj = adjectives();
  const auto& noun = nouns();
  std::uniform_int_distribution<size_t> pick_adj(0, adj.size() - 1);
  std::uniform_int_distribution<size_t> pick_noun(0, noun.size() - 1);
  std::string out(adj[pick_adj(rng)]);
  out += '-';
  out += noun[pick_noun(rng)];
  return out;
}

}  // namespace vornelith::environment::branch_name
