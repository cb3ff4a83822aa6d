// A singly linked list of untyped pointers. The nodes never own their data.
#pragma once

#include <cstddef>
#include <cstdint>

struct ListNode {
    // Carries no type, so the reader must cast to what was stored: path texts in one list,
    // ChapterFile records in another.
    void *data;
    ListNode *next;
};

ListNode *list_node(void *data);
// Release the data before this call if the list holds the last pointers to it.
void list_free(ListNode **list);
void list_append(ListNode *node, ListNode *list);
void list_insert(ListNode *node, ListNode **list);
ListNode *list_element_at_index(size_t index, ListNode *list);
void *list_popleft(ListNode **list);
ListNode *list_tail(ListNode *list);
ListNode *list_previous(ListNode *node, ListNode *list);
int list_find(ListNode *node, ListNode *list);
// Returns 1 when the node was unlinked and 0 when it was not found.
int list_remove_one(ListNode *node, ListNode **list);
size_t list_size(ListNode *list);
ListNode *list_remove_at_index(size_t index, ListNode **list);
void list_insert_at_index(size_t index, ListNode *node, ListNode *list);
