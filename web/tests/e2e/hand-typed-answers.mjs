// The answers whose declarations still name a type the page writes by hand (an interface of a
// page module) instead of a record the host declares. The contract test fails on an answer that
// names one and is not here, and on an entry here that no longer does: the list only shrinks, as
// each answer gets a record table of its own.
export const HAND_TYPED_ANSWERS = Object.freeze([
  "kind file_read",
  "kind file_edit",
  "kind task_trace",
]);
