// Filled in as the outbox layer is built.
namespace orvex {}
