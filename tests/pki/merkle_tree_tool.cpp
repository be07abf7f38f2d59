// Answers Merkle tree questions for tests/pki/merkle_tree_check.py, which
// holds an independent implementation: reads one JSON request on stdin and
// writes one JSON answer on stdout. Hashes travel in Base64. The log's leaf i
// holds the text "leaf-i".
#include <json/json.h>

#include <iostream>
#include <string>
#include <vector>

#include "orvex/text.h"
#include "pki/merkle_tree.h"

namespace merkle = orvex::cryptobox::merkle;
namespace base64 = orvex::util::base64;

namespace {

// Each hash becomes one Base64 string, in proof order, so the checker can compare lists element by
// element.
Json::Value encode(const std::vector<merkle::Hash>& hashes) {
  Json::Value list(Json::arrayValue);
  for (const auto& hash : hashes) list.append(base64::encode(hash));
  return list;
}

// The inverse of encode: a JSON list of Base64 strings back into raw hashes, keeping order.
std::vector<merkle::Hash> decode(const Json::Value& list) {
  std::vector<merkle::Hash> hashes;
  for (const auto& item : list) hashes.push_back(base64::decode(item.asString()));
  return hashes;
}

}  // namespace

int main() {
  Json::Value request;
  Json::CharReaderBuilder reader;
  std::string errors;
  if (!Json::parseFromStream(reader, std::cin, &request, &errors)) {
    std::cerr << "bad request: " << errors << std::endl;
    // Exit status 2 marks an unreadable request, apart from the 0 of a normal answer.
    return 2;
  }
  merkle::MemoryNodeSource log;
  const auto leaves = request["leaves"].asUInt64();
  // The log is rebuilt from the requested leaf count on each run, so every size and index in the
  // request refers to it.
  for (std::uint64_t i = 0; i < leaves; ++i) log.append("leaf-" + std::to_string(i));

  Json::Value answer;
  answer["roots"] = Json::arrayValue;
  // Each answer list has one entry per request entry, in the same order, so the checker pairs
  // questions and answers by position.
  for (const auto& size : request["roots"])
    answer["roots"].append(base64::encode(merkle::root(size.asUInt64(), log)));
  answer["inclusion"] = Json::arrayValue;
  // Inclusion pairs are [index, size] and consistency pairs are [first, second].
  for (const auto& pair : request["inclusion"])
    answer["inclusion"].append(
        encode(merkle::inclusionProof(pair[0].asUInt64(), pair[1].asUInt64(), log)));
  answer["consistency"] = Json::arrayValue;
  for (const auto& pair : request["consistency"])
    answer["consistency"].append(
        encode(merkle::consistencyProof(pair[0].asUInt64(), pair[1].asUInt64(), log)));
  answer["verify_inclusion"] = Json::arrayValue;
  for (const auto& c : request["verify_inclusion"])
    answer["verify_inclusion"].append(merkle::verifyInclusion(
        c["index"].asUInt64(), c["size"].asUInt64(), base64::decode(c["leaf"].asString()),
        decode(c["proof"]), base64::decode(c["root"].asString())));
  answer["verify_consistency"] = Json::arrayValue;
  for (const auto& c : request["verify_consistency"])
    answer["verify_consistency"].append(merkle::verifyConsistency(
        c["first"].asUInt64(), c["second"].asUInt64(), base64::decode(c["first_root"].asString()),
        base64::decode(c["second_root"].asString()), decode(c["proof"])));
  Json::StreamWriterBuilder writer;
  // An empty indentation writes the whole answer on a single line.
  writer["indentation"] = "";
  std::cout << Json::writeString(writer, answer) << std::endl;
  return 0;
}
