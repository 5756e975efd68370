// Out-of-line list operations.
#include "core/list.h"

namespace zuvo {

static void list_link_between(list_links* entry, list_links* prev, list_links* next) {
  entry->prev = prev;
  entry->next = next;
  prev->next = entry;
  next->prev = entry;
}

void list_insert_after(list_links* entry, list_links* head) {
  list_link_between(entry, head, head->next);
}

void list_insert_before(list_links* entry, list_links* head) {
  list_link_between(entry, head->prev, head);
}

void list_del(list_links* entry) {
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
  list_init(entry);
}

// Moves the entries from the list's first up to and including `entry` onto
// the empty `new_head`; nothing moves when `entry` is the list head itself.
void list_move_leading(list_links* new_head, list_links* list, list_links* entry) {
  if (entry == list) return;
  list_links* first = list->next;
  list_links* rest = entry->next;
  list->next = rest;
  rest->prev = list;
  new_head->next = first;
  first->prev = new_head;
  new_head->prev = entry;
  entry->next = new_head;
}

void list_join_tail(list_links* list, list_links* head) {
  if (!list_empty(list)) {
    list_links* first = list->next;
    list_links* last = list->prev;
    list_links* tail = head->prev;
    tail->next = first;
    first->prev = tail;
    last->next = head;
    head->prev = last;
  }
  list_init(list);
}

}  // namespace zuvo
