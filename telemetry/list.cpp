/*
 * Keeps a list as a pointer to its first node and walks it from there for each operation.
 * Functions that can change the first node take the address of that pointer; the others take the
 * pointer itself and cannot start an empty list. list_node makes the first node, and removal hands
 * an unlinked node back to the caller to free.
 */
#include "list.h"

#include <cstdlib>

ListNode *list_node(void *data)
{
    ListNode *node = static_cast<ListNode *>(calloc(1, sizeof(ListNode)));
    if (node)
        node->data = data;
    return node;
}

void list_free(ListNode **list)
{
    if (!list)
        return;
    ListNode *node = *list;
    while (node) {
        // Read before the node is freed, as it cannot be read afterwards.
        ListNode *next = node->next;
        free(node);
        node = next;
    }
    *list = nullptr;
}

ListNode *list_tail(ListNode *list)
{
    if (!list)
        return nullptr;
    while (list->next)
        list = list->next;
    return list;
}

// Does nothing on an empty list. The node's own next is kept, so a node that has followers brings
// them along.
void list_append(ListNode *node, ListNode *list)
{
    ListNode *tail = list_tail(list);
    if (!tail || !node)
        return;
    tail->next = node;
}

// Also ignores an empty list; begin one by assigning the result of list_node.
void list_insert(ListNode *node, ListNode **list)
{
    if (!node || !list || !*list)
        return;
    node->next = *list;
    *list = node;
}

ListNode *list_element_at_index(size_t index, ListNode *list)
{
    while (list && index > 0) {
        list = list->next;
        index--;
    }
    return list;
}

// Frees the node and returns its data. Null can mean an empty list or a node holding null, so loop
// on the list pointer, as main does.
void *list_popleft(ListNode **list)
{
    if (!list || !*list)
        return nullptr;
    ListNode *first = *list;
    void *data = first->data;
    *list = first->next;
    free(first);
    return data;
}

ListNode *list_previous(ListNode *node, ListNode *list)
{
    // The first node has no predecessor, so null covers both that case and a node not in the list.
    // list_remove_one handles the first node itself for this reason.
    if (!node || !list || list == node)
        return nullptr;
    for (ListNode *cur = list; cur; cur = cur->next)
        if (cur->next == node)
            return cur;
    return nullptr;
}

int list_find(ListNode *node, ListNode *list)
{
    for (ListNode *cur = list; cur && node; cur = cur->next)
        if (cur == node)
            return 1;
    return 0;
}

// Matches the node's address, not its data, and does not free it. Its next is cleared so that it
// can join another list alone.
int list_remove_one(ListNode *node, ListNode **list)
{
    if (!node || !list || !*list)
        return 0;
    if (*list == node) {
        *list = node->next;
        node->next = nullptr;
        return 1;
    }
    ListNode *prev = list_previous(node, *list);
    if (!prev)
        return 0;
    prev->next = node->next;
    node->next = nullptr;
    return 1;
}

size_t list_size(ListNode *list)
{
    size_t n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

ListNode *list_remove_at_index(size_t index, ListNode **list)
{
    if (!list)
        return nullptr;
    ListNode *node = list_element_at_index(index, *list);
    if (!node)
        return nullptr;
    list_remove_one(node, list);
    return node;
}

// Index 0 is ignored, as a new first node needs list_insert. For a list of two, index 2 appends
// and index 3 does nothing.
void list_insert_at_index(size_t index, ListNode *node, ListNode *list)
{
    if (index == 0 || !node)
        return;
    ListNode *before = list_element_at_index(index - 1, list);
    if (!before)
        return;
    node->next = before->next;
    before->next = node;
}
