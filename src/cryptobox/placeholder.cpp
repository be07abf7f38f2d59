// Filled in as the cryptobox layer is built.
namespace orvex {}
