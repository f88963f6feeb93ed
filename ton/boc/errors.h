// Exception types of the TON cell code.
//
// Each one derives publicly from std::runtime_error, is constructed from its message text and adds
// nothing else. The texts begin with the component or function that refused the input, so a log
// line says where a proof broke without a stack trace.
#pragma once

#include <stdexcept>
#include <string>

namespace infrastructure::ton::boc {

// A bag of cells that the parser refuses, or a cell graph that cannot be hashed (bad pruned-branch
// layout, a depth above the limit).
class BocParseError : public std::runtime_error {
 public:
  explicit BocParseError(const std::string& what) : std::runtime_error(what) {}
};

// A read past the end of a cell's bits or references.
class CellSliceError : public std::runtime_error {
 public:
  explicit CellSliceError(const std::string& what) : std::runtime_error(what) {}
};

// A dictionary label or walk that breaks TON's Hashmap layout or the caller's bounds.
class HashmapError : public std::runtime_error {
 public:
  explicit HashmapError(const std::string& what) : std::runtime_error(what) {}
};

// An account, shard-state or device-data record whose layout is not the one expected.
class DeviceLayoutError : public std::runtime_error {
 public:
  explicit DeviceLayoutError(const std::string& what) : std::runtime_error(what) {}
};

// TL bytes of a block proof that break the TL layout or a device bound.
class BlockProofTLError : public std::runtime_error {
 public:
  explicit BlockProofTLError(const std::string& what) : std::runtime_error(what) {}
};

// A validator set (configuration parameter 34) or the configuration proof that should hold it,
// whose layout or numbers are not acceptable.
class ValidatorSetError : public std::runtime_error {
 public:
  explicit ValidatorSetError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace infrastructure::ton::boc
