// Costs of the long-term signatures and of key agreement: the signature is
// paid on every encrypted group message, the agreement on every handshake and
// long-term transport. "Decode" measures decoding a key from DER alone, which
// is what every call would pay if keys were decoded per call; the "Der"
// variants take DER keys (served from the decoded-key cache after the first
// call), the "Decoded" variants hold a decoded key object.
#include <benchmark/benchmark.h>

#include "pki/certificate_signing_request.h"
#include "pki/key_agreement.h"
#include "pki/sign_util.h"

namespace {

using orvex::KeyPair;
using orvex::cryptobox::CertificateSigningRequest;
using orvex::cryptobox::KeyAgreement;
using orvex::cryptobox::SignUtil;

const CertificateSigningRequest& signer() {
  static const CertificateSigningRequest request("bench");
  return request;
}

const std::string& message() {
  static const std::string text(200, 'm');  // about a group message's signed data
  return text;
}

void BM_DecodeRsaPrivateKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SignUtil::PrivateKey(signer().getPrivateKey()));
}
BENCHMARK(BM_DecodeRsaPrivateKey)->Unit(benchmark::kMicrosecond);

void BM_DecodeRsaPublicKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SignUtil::PublicKey(signer().getPublicKey()));
}
BENCHMARK(BM_DecodeRsaPublicKey)->Unit(benchmark::kMicrosecond);

void BM_DecodeP256Keys(benchmark::State& state) {
  const KeyPair pair = KeyAgreement::generateKeyPair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(KeyAgreement::PrivateKey(pair.getPrivateKey()));
    benchmark::DoNotOptimize(KeyAgreement::PublicKey(pair.getPublicKey()));
  }
}
BENCHMARK(BM_DecodeP256Keys)->Unit(benchmark::kMicrosecond);

void BM_SignRsaPss2048_Der(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(SignUtil::signData(message(), signer().getPrivateKey()));
}
BENCHMARK(BM_SignRsaPss2048_Der)->Unit(benchmark::kMicrosecond);

void BM_SignRsaPss2048_Decoded(benchmark::State& state) {
  const SignUtil::PrivateKey key(signer().getPrivateKey());
  for (auto _ : state) benchmark::DoNotOptimize(SignUtil::signData(message(), key));
}
BENCHMARK(BM_SignRsaPss2048_Decoded)->Unit(benchmark::kMicrosecond);

void BM_VerifyRsaPss2048_Der(benchmark::State& state) {
  const std::string signature = SignUtil::signData(message(), signer().getPrivateKey());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        SignUtil::verifySignature(message(), signature, signer().getPublicKey()));
  }
}
BENCHMARK(BM_VerifyRsaPss2048_Der)->Unit(benchmark::kMicrosecond);

void BM_VerifyRsaPss2048_Decoded(benchmark::State& state) {
  const std::string signature = SignUtil::signData(message(), signer().getPrivateKey());
  const SignUtil::PublicKey key(signer().getPublicKey());
  for (auto _ : state)
    benchmark::DoNotOptimize(SignUtil::verifySignature(message(), signature, key));
}
BENCHMARK(BM_VerifyRsaPss2048_Decoded)->Unit(benchmark::kMicrosecond);

void BM_AgreeP256_Der(benchmark::State& state) {
  const KeyPair own = KeyAgreement::generateKeyPair();
  const KeyPair peer = KeyAgreement::generateKeyPair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        KeyAgreement::doKeyAgreement(peer.getPublicKey(), own.getPrivateKey()));
  }
}
BENCHMARK(BM_AgreeP256_Der)->Unit(benchmark::kMicrosecond);

void BM_AgreeP256_Decoded(benchmark::State& state) {
  const KeyPair own = KeyAgreement::generateKeyPair();
  const KeyPair peer = KeyAgreement::generateKeyPair();
  const KeyAgreement::PrivateKey privateKey(own.getPrivateKey());
  const KeyAgreement::PublicKey publicKey(peer.getPublicKey());
  for (auto _ : state)
    benchmark::DoNotOptimize(KeyAgreement::doKeyAgreement(publicKey, privateKey));
}
BENCHMARK(BM_AgreeP256_Decoded)->Unit(benchmark::kMicrosecond);

void BM_GenerateP256KeyPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(KeyAgreement::generateKeyPair());
}
BENCHMARK(BM_GenerateP256KeyPair)->Unit(benchmark::kMicrosecond);

}  // namespace
