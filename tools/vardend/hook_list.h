// vardend hook lists: intrusive doubly linked lists.
//
// What it does: links elements that carry a ListHook<Tag> base into a
// HookList<T, Tag> without allocating. An element is in a list exactly
// while its hook is linked, and leaves it in O(1) given the element:
// no stored iterator, no search. An element sits in as many lists at once
// as it has hooks of different tags.
// Owns: nothing. The elements belong to whoever made them and must leave
// their lists before they are destroyed; a list that is destroyed unlinks
// what is left in it.
// Trust: none needed; only the daemon's own objects are linked.
// Limits: none; every operation is O(1) except insert_from_back, which
// walks past the elements it is told to skip.
// Errors: none. Removing an element from a list it is not in is a caller
// fault: the owner knows which list an element is in (the daemon's
// connections, from their state).
// Threads: none of its own; whoever guards the elements guards the list.
#ifndef VARDEN_TOOLS_VARDEND_HOOK_LIST_H
#define VARDEN_TOOLS_VARDEND_HOOK_LIST_H

#include <stddef.h>

namespace vardend {

template <class T, class Tag>
class HookList;

// The link an element carries for the lists of one tag.
template <class Tag>
class ListHook {
  public:
    ListHook() = default;
    ListHook(const ListHook &) = delete;
    ListHook &operator=(const ListHook &) = delete;

    bool linked() const { return next_ != nullptr; }

  private:
    template <class, class>
    friend class HookList;
    void unlink() {
        prev_->next_ = next_;
        next_->prev_ = prev_;
        prev_ = next_ = nullptr;
    }
    ListHook *prev_ = nullptr;
    ListHook *next_ = nullptr;
};

template <class T, class Tag>
class HookList {
  public:
    HookList() { head_.prev_ = head_.next_ = &head_; }
    ~HookList() {
        while (head_.next_ != &head_) head_.next_->unlink();
    }
    HookList(const HookList &) = delete;
    HookList &operator=(const HookList &) = delete;

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    // The first element; the list must not be empty.
    T &front() { return element(head_.next_); }
    const T &front() const { return element(head_.next_); }
    void push_back(T &t) { link_before(head_, hook(t)); }
    // `t`, which must be in this list.
    void remove(T &t) {
        hook(t).unlink();
        --size_;
    }
    // The element after `t` (which must be in this list), or null at the end.
    T *next(T &t) {
        ListHook<Tag> *n = hook(t).next_;
        return n == &head_ ? nullptr : &element(n);
    }
    T &pop_front() {
        T &t = front();
        remove(t);
        return t;
    }
    void move_to_back(T &t) {
        remove(t);
        push_back(t);
    }
    // Inserts `t` in front of the run of last elements for which
    // `goes_after(element)` holds: a walk from the back, as short as that
    // run (nothing when `t` belongs at the end).
    template <class GoesAfter>
    void insert_from_back(T &t, GoesAfter goes_after) {
        ListHook<Tag> *at = &head_;
        while (at->prev_ != &head_ && goes_after(element(at->prev_))) at = at->prev_;
        link_before(*at, hook(t));
    }

  private:
    static ListHook<Tag> &hook(T &t) { return static_cast<ListHook<Tag> &>(t); }
    static T &element(ListHook<Tag> *h) { return static_cast<T &>(*h); }
    void link_before(ListHook<Tag> &at, ListHook<Tag> &h) {
        h.prev_ = at.prev_;
        h.next_ = &at;
        at.prev_->next_ = &h;
        at.prev_ = &h;
        ++size_;
    }

    ListHook<Tag> head_;  // sentinel: never an element
    size_t size_ = 0;
};

}  // namespace vardend

#endif
