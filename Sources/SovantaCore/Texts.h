// Texts the core and both front ends put into Danish sentences: the reason a
// system call or a piece of work failed, and counts and byte counts with their digits grouped.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace sovanta {

// The reason behind a system error number in Danish, as the user reads it
// after a colon: "Kunne ikke oprette mappen X: Der er ikke mere plads på
// drevet". A number without a Danish text of its own keeps the system's
// text after a Danish sentence that gives the number.
std::string systemErrorText(int errorNumber);

// The reason in Danish that work which ended by an exception failed, as the
// user reads it after a colon: the memory ran out, a system error (as
// systemErrorText), or else an error in the program. Never throws.
std::string exceptionText(const std::exception_ptr& error) noexcept;

// The sentence that says that work (a recovery, a scan, a copy: "Gendannelsen")
// was stopped by an error of the program, with the reason exceptionText gave:
// "Gendannelsen blev stoppet af en fejl i programmet: Der var ikke hukommelse
// nok."
std::string programErrorText(const std::string& work, const std::string& reason);

// Digits with the Danish grouping: 1234567 gives "1.234.567", -1000 "-1.000".
std::string groupedNumber(int64_t value);
std::string groupedNumber(uint64_t value);

// A count of bytes as a sentence says it: "1 byte", "72.050.632 bytes".
std::string byteCount(uint64_t bytes);

}  // namespace sovanta
