#pragma once

// The message service's wire vocabulary: the member names and values of the
// commands a message client sends and of the records the service answers
// with. One definition each, used by the message client, the session layer
// and the reference service (tools/relay), so the two ends cannot drift
// apart. The public Outbox constants (orvex/outbox.h) that name the same
// texts are defined from these.
namespace orvex::outbox::wire {

// Members of commands and records.
inline constexpr const char* ACTION = "action";
inline constexpr const char* UID = "uid";
inline constexpr const char* UIDS = "uids";
inline constexpr const char* PARENT = "parent";
inline constexpr const char* PUSH_ID = "pushid";
inline constexpr const char* DEBUG = "debug";
inline constexpr const char* TARGET = "target";
inline constexpr const char* PAYLOAD = "payload";
inline constexpr const char* OPTIONS = "options";
inline constexpr const char* FROM = "from";
inline constexpr const char* TO = "to";
inline constexpr const char* MYSEQ = "myseq";
inline constexpr const char* TICKET = "ticket";
inline constexpr const char* SUBJECT = "subject";
inline constexpr const char* ERROR = "error";
inline constexpr const char* RESULT = "result";
inline constexpr const char* RESPONSE = "response";
// One member name, dot included: the uids of a unit.resolve answer.
inline constexpr const char* RESPONSE_UIDS = "response.uids";
inline constexpr const char* EXIST = "exist";
inline constexpr const char* EXISTS = "exists";
// A put that asks for an acknowledgement carries ACK_REQUEST = YES and its
// PUT_ID; the answer is a record {ACTION: ACK, ACKS: [entries]} whose
// entries name MYSEQ, PUT_ID, RESULT and, once stored, TICKETS. A bind
// answer carries ACK_REQUEST = YES when the service acknowledges puts.
inline constexpr const char* ACK_REQUEST = "ack";
inline constexpr const char* PUT_ID = "putid";
inline constexpr const char* ACKS = "acks";
inline constexpr const char* TICKETS = "tickets";

// Actions.
inline constexpr const char* BIND = "bind";
inline constexpr const char* FETCH = "fetch";
inline constexpr const char* UNIT_ADD = "unit.add";
inline constexpr const char* UNIT_DEL = "unit.del";
inline constexpr const char* UNIT_RESOLVE = "unit.resolve";
inline constexpr const char* UNIT_GROUP = "unit.group";
inline constexpr const char* UNIT_BREAK = "unit.break";
inline constexpr const char* UNIT_EXIST = "unit.exist";
inline constexpr const char* PUSH_REGISTER = "gcm.register";
inline constexpr const char* ACK = "ack";

// Values.
inline constexpr const char* SUCCESS = "success";
inline constexpr const char* FAILURE = "failure";
inline constexpr const char* YES = "yes";
inline constexpr const char* NO = "no";
inline constexpr const char* BAD_ACCESS = "bad access";
// The reason of a failed acknowledgement when the store failed: nothing of
// the put was kept, and the same identifier may come again.
inline constexpr const char* STORE_FAILED = "internal error";
// The ticket that names no record.
inline constexpr const char* NO_TICKET = "0";

// Metadata the message client gives the records it hands to inboxes, not
// sent on the wire: which link ("endpoint") delivered them.
inline constexpr const char* ENDPOINT = "endpoint";
inline constexpr const char* ENDPOINT_CONNECTION = "connection";
inline constexpr const char* ENDPOINT_REQUEST = "request";

}  // namespace orvex::outbox::wire
