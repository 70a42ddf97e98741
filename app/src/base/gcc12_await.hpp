#pragma once
// The one rule the code keeps for GCC 12 (Debian 12's g++ 12.2) in statements with co_await.
//
// In a statement that contains a co_await, these temporaries are destroyed twice when the
// statement ends, whether they are an argument of the awaited call or stand anywhere else in the
// statement:
//   - one made by aggregate initialisation, `X{…}` or a bare `{…}` (designated initialisers
//     included): a struct's strings, vectors and shared pointers are freed twice;
//   - a lambda with captures by copy: its closure is an aggregate too (a captured shared_ptr loses
//     a count, which frees what it points to while others still use it), also when the lambda is
//     turned into a std::function on the way in;
//   - the value of a conditional expression of class type (`ok ? describe(s) : "unknown"` for a
//     std::string), whatever its two branches are.
// A braced list for a container's std::initializer_list does not compile there at all ("array
// used as initializer"). Temporaries made by a constructor (`std::string(…)`, `T(…)`, `{}` for
// an empty container) or returned by a function are destroyed once, as they should be, and so are
// closures that capture only by reference.
//
// So such a value is made in a statement of its own and moved in (`Launch l{…};
// co_await spawn(std::move(l))`), or the call is made first and its awaitable awaited by name
// (`auto op = f(Args{…}); co_await std::move(op);`). The sites that do so say "Named: see
// base/gcc12_await.hpp". Some of them name an awaitable that a plain call returned, which the rule
// does not need; it costs nothing and keeps the statement safe when its arguments change.
