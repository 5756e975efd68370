// Circular doubly linked lists; an empty head points at itself both ways.
#pragma once

#include "core/types.h"

namespace zuvo {

struct list_links {
  list_links* next;
  list_links* prev;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}

inline void list_init(list_links* head) { head->next = head->prev = head; }
inline bool list_empty(const list_links* head) { return head->next == head; }
// True when a self-linked entry is not on any list.
inline bool list_unlinked(const list_links* entry) { return entry->next == entry; }

void list_insert_after(list_links* entry, list_links* head);   // at the front
void list_insert_before(list_links* entry, list_links* head);  // at the back
void list_del(list_links* entry);                              // unlinks, leaves self-linked
void list_move_leading(list_links* new_head, list_links* list, list_links* entry);
void list_join_tail(list_links* list, list_links* head);

#define list_entry(links, type, member) container_of(links, type, member)

// Iterates over entries of type T linked through member; safe against
// removal of the current entry.
#define list_for_each_entry_safe(pos, tmp, head, type, member)                     \
  for (type* pos = list_entry((head)->next, type, member),                         \
             *tmp = list_entry(pos->member.next, type, member);                    \
       &pos->member != (head);                                                     \
       pos = tmp, tmp = list_entry(tmp->member.next, type, member))

#define list_for_each_entry(pos, head, type, member)                               \
  for (type* pos = list_entry((head)->next, type, member); &pos->member != (head); \
       pos = list_entry(pos->member.next, type, member))

#define list_for_each_entry_reverse(pos, head, type, member)                       \
  for (type* pos = list_entry((head)->prev, type, member); &pos->member != (head); \
       pos = list_entry(pos->member.prev, type, member))

}  // namespace zuvo
