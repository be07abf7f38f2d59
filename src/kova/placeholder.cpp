// Filled in as the kova layer is built.
namespace orvex {}
