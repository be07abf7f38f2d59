#pragma once

// Member names and values of the records the relay reads and writes.
namespace orvex::relay::wire {

inline constexpr const char* ACTION = "action";
inline constexpr const char* UID = "uid";
inline constexpr const char* UIDS = "uids";
inline constexpr const char* PARENT = "parent";
inline constexpr const char* PUSH_ID = "pushid";
inline constexpr const char* DEBUG = "debug";
inline constexpr const char* TARGET = "target";
inline constexpr const char* PAYLOAD = "payload";
inline constexpr const char* FROM = "from";
inline constexpr const char* TO = "to";
inline constexpr const char* MYSEQ = "myseq";
inline constexpr const char* TICKET = "ticket";
inline constexpr const char* SUBJECT = "subject";
inline constexpr const char* ERROR = "error";
inline constexpr const char* RESULT = "result";
inline constexpr const char* RESPONSE = "response";
inline constexpr const char* RESPONSE_UIDS = "response.uids";
// A put that asks for an acknowledgement carries ACK_REQUEST = YES and its
// PUT_ID; the answer is a record {ACTION: ACK, ACKS: [entries]} whose
// entries name MYSEQ, PUT_ID, RESULT and, once stored, TICKETS. A bind
// answer carries ACK_REQUEST = YES when the relay acknowledges puts.
inline constexpr const char* ACK_REQUEST = "ack";
inline constexpr const char* PUT_ID = "putid";
inline constexpr const char* ACKS = "acks";
inline constexpr const char* TICKETS = "tickets";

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

inline constexpr const char* SUCCESS = "success";
inline constexpr const char* FAILURE = "failure";
inline constexpr const char* YES = "yes";
inline constexpr const char* BAD_ACCESS = "bad access";

}  // namespace orvex::relay::wire
