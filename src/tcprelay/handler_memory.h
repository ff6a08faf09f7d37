#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace quelmaris::tcprelay {

// The memory of one chain of asynchronous operations (reading the connection, writing it,
// receiving datagrams): each step of a chain gives its block back before the next takes one, so
// one block, grown to the largest step, serves the whole chain and relaying a datagram allocates
// nothing. A step that finds the block taken (two operations of one chain at once, which is rare)
// gets memory of its own. The block lives as long as any handler that may use it: operations
// that never ran are freed when their loop goes, which can be after their owner.
class HandlerMemory {
 public:
  struct Block {
    void* data = nullptr;
    std::size_t capacity = 0;
    bool used = false;
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { ::operator delete(data); }

    void* Allocate(std::size_t size) {
      if (used) return ::operator new(size);
      if (size > capacity) {
        ::operator delete(data);
        data = nullptr;
        data = ::operator new(size);
        capacity = size;
      }
      used = true;
      return data;
    }
    void Deallocate(void* p) noexcept {
      if (p == data) {
        used = false;
      } else {
        ::operator delete(p);
      }
    }
  };

  const std::shared_ptr<Block>& block() const noexcept { return block_; }

 private:
  std::shared_ptr<Block> block_ = std::make_shared<Block>();
};

template <class T>
class HandlerAllocator {
 public:
  using value_type = T;
  explicit HandlerAllocator(std::shared_ptr<HandlerMemory::Block> block) noexcept
      : block_(std::move(block)) {}
  template <class U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : block_(other.block_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(block_->Allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) noexcept { block_->Deallocate(p); }

  template <class U>
  bool operator==(const HandlerAllocator<U>& other) const noexcept {
    return block_ == other.block_;
  }

 private:
  template <class>
  friend class HandlerAllocator;
  std::shared_ptr<HandlerMemory::Block> block_;
};

// A completion handler whose operations take their memory from `memory` (Asio and Beast find it
// as the handler's associated allocator).
template <class F>
class WithMemory {
 public:
  using allocator_type = HandlerAllocator<void>;

  WithMemory(const HandlerMemory& memory, F f) : block_(memory.block()), f_(std::move(f)) {}
  allocator_type get_allocator() const noexcept { return allocator_type(block_); }

  template <class... Args>
  void operator()(Args&&... args) {
    f_(std::forward<Args>(args)...);
  }

 private:
  std::shared_ptr<HandlerMemory::Block> block_;
  F f_;
};

}  // namespace quelmaris::tcprelay
