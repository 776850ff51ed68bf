"""Reads the ASN.1 modules of the H.323 stack into a small syntax tree.

The reader understands the part of X.680 that the published H.225.0, H.235,
H.245, H.450 and V.150.1 modules use, with the information-object classes of
the H.450 files already written out as plain types: module headers and
IMPORTS, type assignments (also parameterised ones such as SIGNED{}), the
built-in types, tags (ignored: every module uses automatic tagging),
extension markers, OPTIONAL and DEFAULT, and the constraints that PER sees
(value ranges, SIZE, FROM and their intersection). Anything else inside a
constraint (CONSTRAINED BY, WITH COMPONENTS, a type constraint) is skipped,
as PER does not see it. Value assignments and value sets are skipped too.
"""

import re

STRING_KINDS = (
    "NumericString", "PrintableString", "VisibleString", "IA5String",
    "GeneralString", "BMPString",
)
# Useful types that PER encodes as a restricted string, with their SIZE as
# the peers read it.
USEFUL_STRINGS = {"GeneralizedTime": "VisibleString", "UTCTime": "VisibleString"}

MAX = "MAX"
MIN = "MIN"


class Asn1Error(Exception):
    pass


class Token:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind = kind
        self.text = text
        self.line = line

    def __repr__(self):
        return "%s(%r)@%d" % (self.kind, self.text, self.line)


_SYMBOLS = ["::=", "...", "..", "[[", "]]", "{", "}", "(", ")", "[", "]",
            ",", ";", "|", "^", ".", "<", ">", "@", "!", ":"]


def tokenize(text, source):
    tokens = []
    i = 0
    line = 1
    n = len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            continue
        if c.isspace():
            i += 1
            continue
        if text.startswith("--", i):
            # A comment runs to the next "--" or to the end of the line.
            j = i + 2
            while j < n and text[j] != "\n" and not text.startswith("--", j):
                j += 1
            i = j + 2 if text.startswith("--", j) else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            if j < 0:
                raise Asn1Error("%s:%d: unterminated comment" % (source, line))
            line += text.count("\n", i, j)
            i = j + 2
            continue
        if c == '"':
            j = i + 1
            chars = []
            while True:
                if j >= n:
                    raise Asn1Error("%s:%d: unterminated string" % (source, line))
                if text[j] == '"':
                    if j + 1 < n and text[j + 1] == '"':
                        chars.append('"')
                        j += 2
                        continue
                    break
                chars.append(text[j])
                j += 1
            tokens.append(Token("string", "".join(chars), line))
            i = j + 1
            continue
        m = re.compile(r"-?[0-9]+").match(text, i)
        if m and (c != "-" or (tokens and tokens[-1].text in ("(", "..", ",", "|", "^"))):
            tokens.append(Token("number", m.group(0), line))
            i = m.end()
            continue
        m = re.compile(r"&?[A-Za-z][A-Za-z0-9]*(?:-[A-Za-z0-9]+)*").match(text, i)
        if m:
            tokens.append(Token("name", m.group(0), line))
            i = m.end()
            continue
        for symbol in _SYMBOLS:
            if text.startswith(symbol, i):
                tokens.append(Token("symbol", symbol, line))
                i += len(symbol)
                break
        else:
            raise Asn1Error("%s:%d: unexpected character %r" % (source, line, c))
    tokens.append(Token("end", "", line))
    return tokens


class Constraint:
    """The PER-visible part of a constraint: a value range, a size range and
    a permitted alphabet, each with its extensibility."""

    def __init__(self):
        self.range = None       # (lb, ub), either may be MIN/MAX
        self.range_ext = False
        self.size = None        # (lb, ub)
        self.size_ext = False
        self.alphabet = None    # the permitted characters

    def empty(self):
        return self.range is None and self.size is None and self.alphabet is None

    def merge(self, other):
        """Adds the constraint other (applied after this one)."""
        if other is None:
            return self
        result = Constraint()
        result.range, result.range_ext = self.range, self.range_ext
        result.size, result.size_ext = self.size, self.size_ext
        result.alphabet = self.alphabet
        if other.range is not None:
            result.range, result.range_ext = _narrow(result.range, other.range), other.range_ext
        if other.size is not None:
            result.size, result.size_ext = _narrow(result.size, other.size), other.size_ext
        if other.alphabet is not None:
            result.alphabet = other.alphabet
        return result

    def key(self):
        return (self.range, self.range_ext, self.size, self.size_ext, self.alphabet)


def _narrow(outer, inner):
    if outer is None:
        return inner
    lb = inner[0] if inner[0] != MIN else outer[0]
    ub = inner[1] if inner[1] != MAX else outer[1]
    return (lb, ub)


class Type:
    """One type as written: a built-in type, or a reference to a named one."""

    def __init__(self, kind, line):
        self.kind = kind          # built-in name, "REF", "OPEN", "SEQUENCE OF"...
        self.line = line
        self.ref = None           # REF: the referenced name
        self.actuals = []         # REF: actual parameters (Types)
        self.components = []      # SEQUENCE, SET, CHOICE: Components
        self.extensible = False
        self.element = None       # SEQUENCE OF, SET OF: the element Type
        self.element_name = None  # the element's name in "SEQUENCE OF name Type"
        self.enums = []           # ENUMERATED root: (name, number)
        self.enum_additions = []  # ENUMERATED additions: (name, number)
        self.constraint = None    # Constraint or None

    def add_constraint(self, constraint):
        if constraint is None or constraint.empty():
            return
        if self.constraint is None:
            self.constraint = constraint
        else:
            self.constraint = self.constraint.merge(constraint)


class Component:
    def __init__(self, name, type_, optional, addition):
        self.name = name
        self.type = type_
        self.optional = optional   # OPTIONAL or DEFAULT
        self.addition = addition   # after the extension marker


class Assignment:
    def __init__(self, name, params, type_, line):
        self.name = name
        self.params = params      # formal parameter names of a parameterised type
        self.type = type_
        self.line = line


class Module:
    def __init__(self, name, source):
        self.name = name
        self.source = source
        self.imports = {}          # symbol -> module reference as written
        self.assignments = {}      # name -> Assignment, in source order
        self.order = []

    def add(self, assignment):
        if assignment.name in self.assignments:
            raise Asn1Error("%s:%d: %s defined twice" % (self.source, assignment.line, assignment.name))
        self.assignments[assignment.name] = assignment
        self.order.append(assignment.name)


class Parser:
    def __init__(self, tokens, source):
        self.tokens = tokens
        self.pos = 0
        self.source = source

    # ---- token helpers ---------------------------------------------------

    def peek(self, offset=0):
        return self.tokens[min(self.pos + offset, len(self.tokens) - 1)]

    def next(self):
        token = self.tokens[self.pos]
        if token.kind != "end":
            self.pos += 1
        return token

    def at(self, text, offset=0):
        return self.peek(offset).text == text and self.peek(offset).kind != "string"

    def accept(self, text):
        if self.at(text):
            self.pos += 1
            return True
        return False

    def expect(self, text):
        token = self.next()
        if token.text != text or token.kind == "string":
            self.fail("expected %r, found %r" % (text, token.text), token)
        return token

    def name(self):
        token = self.next()
        if token.kind != "name":
            self.fail("expected a name, found %r" % token.text, token)
        return token.text

    def fail(self, message, token=None):
        token = token or self.peek()
        raise Asn1Error("%s:%d: %s" % (self.source, token.line, message))

    def skip_balanced(self, open_text, close_text):
        """Skips a bracketed group whose opening token is the current one."""
        self.expect(open_text)
        depth = 1
        while depth:
            token = self.next()
            if token.kind == "end":
                self.fail("unbalanced %r" % open_text)
            if token.kind == "string":
                continue
            if token.text == open_text:
                depth += 1
            elif token.text == close_text:
                depth -= 1

    # ---- modules ---------------------------------------------------------

    def module(self):
        name = self.name()
        if self.at("{"):
            self.skip_balanced("{", "}")
        self.expect("DEFINITIONS")
        while not self.at("::="):
            self.next()
        self.expect("::=")
        self.expect("BEGIN")
        module = Module(name, self.source)
        if self.accept("EXPORTS"):
            while not self.accept(";"):
                self.next()
        if self.accept("IMPORTS"):
            self.imports(module)
        while not self.at("END"):
            self.assignment(module)
        self.expect("END")
        return module

    def imports(self, module):
        symbols = []
        while not self.accept(";"):
            if self.accept("FROM"):
                source = self.name()
                if self.at("{"):
                    self.skip_balanced("{", "}")
                for symbol in symbols:
                    module.imports[symbol] = source
                symbols = []
                continue
            token = self.next()
            if token.kind == "name":
                symbols.append(token.text)
                if self.at("{") and self.at("}", 1):
                    self.pos += 2          # SIGNED{} names a parameterised type
            elif token.text != ",":
                self.fail("unexpected %r in IMPORTS" % token.text, token)

    def assignment(self, module):
        token = self.peek()
        name = self.name()
        if name[0].islower():
            self.skip_to_next_assignment()
            return
        params = []
        if self.at("{"):
            self.next()
            while not self.accept("}"):
                param = self.name()
                params.append(param)
                self.accept(",")
        if not self.at("::="):
            # "Name Type ::= { ... }": a value set, which PER tables do not need.
            self.skip_to_next_assignment()
            return
        self.expect("::=")
        type_ = self.type()
        module.add(Assignment(name, params, type_, token.line))

    def skip_to_next_assignment(self):
        while not self.at("::="):
            if self.peek().kind == "end":
                self.fail("unexpected end")
            self.next()
        self.next()
        if self.at("{"):
            self.skip_balanced("{", "}")
        else:
            while not (self.peek().kind == "name" and (self.at("::=", 1) or self.at("{", 1))) \
                    and not self.at("END"):
                self.next()

    # ---- types -----------------------------------------------------------

    def type(self):
        while self.at("["):
            self.skip_balanced("[", "]")
            self.accept("IMPLICIT") or self.accept("EXPLICIT")
        token = self.peek()
        type_ = self.builtin(token)
        while self.at("("):
            type_.add_constraint(self.constraint(type_))
        return type_

    def builtin(self, token):
        line = token.line
        word = self.name()
        if word in ("BOOLEAN", "NULL"):
            return Type(word, line)
        if word == "INTEGER":
            type_ = Type("INTEGER", line)
            if self.at("{"):
                self.skip_balanced("{", "}")
            return type_
        if word == "ENUMERATED":
            return self.enumerated(line)
        if word == "BIT":
            self.expect("STRING")
            if self.at("{"):
                self.skip_balanced("{", "}")
            return Type("BIT STRING", line)
        if word == "OCTET":
            self.expect("STRING")
            return Type("OCTET STRING", line)
        if word == "OBJECT":
            self.expect("IDENTIFIER")
            return Type("OBJECT IDENTIFIER", line)
        if word in STRING_KINDS:
            return Type(word, line)
        if word in USEFUL_STRINGS:
            return Type(USEFUL_STRINGS[word], line)
        if word in ("SEQUENCE", "SET"):
            return self.structured(word, line)
        if word == "CHOICE":
            type_ = Type("CHOICE", line)
            self.components(type_, choice=True)
            return type_
        if word == "TYPE-IDENTIFIER":
            self.expect(".")
            self.expect("&Type")
            return Type("OPEN", line)
        if word[0].isupper():
            type_ = Type("REF", line)
            type_.ref = word
            if self.at(".") and self.peek(1).kind == "name":
                self.next()
                type_.ref = self.name()   # Module.Type
            if self.at("{"):
                self.next()
                while not self.accept("}"):
                    type_.actuals.append(self.type())
                    self.accept(",")
            return type_
        self.fail("unknown type %r" % word, token)

    def structured(self, word, line):
        if self.at("{"):
            type_ = Type(word, line)
            self.components(type_, choice=False)
            return type_
        type_ = Type(word + " OF", line)
        size = None
        if self.accept("SIZE"):
            size = self.size_constraint(type_)
        elif self.at("("):
            size = self.constraint(type_)
        self.expect("OF")
        if self.peek().kind == "name" and self.peek().text[0].islower():
            type_.element_name = self.name()
        type_.element = self.type()
        type_.add_constraint(size)
        return type_

    def components(self, type_, choice):
        self.expect("{")
        addition = False
        while not self.accept("}"):
            if self.accept("..."):
                if addition:
                    self.fail("a second extension marker is not supported")
                addition = True
                type_.extensible = True
                if self.at("!"):
                    self.fail("exception specifications are not supported")
            elif self.at("[["):
                self.fail("extension addition groups are not supported")
            elif self.at("COMPONENTS"):
                self.fail("COMPONENTS OF is not supported")
            else:
                name = self.name()
                if not name[0].islower():
                    self.fail("component %r must begin with a small letter" % name)
                component_type = self.type()
                optional = False
                if self.accept("OPTIONAL"):
                    optional = True
                elif self.accept("DEFAULT"):
                    optional = True
                    self.skip_value()
                if choice and optional:
                    self.fail("an alternative cannot be OPTIONAL")
                type_.components.append(Component(name, component_type, optional, addition))
            if not self.accept(","):
                self.expect("}")
                break

    def skip_value(self):
        if self.at("{"):
            self.skip_balanced("{", "}")
        else:
            self.next()

    def enumerated(self, line):
        type_ = Type("ENUMERATED", line)
        self.expect("{")
        items = type_.enums
        number = 0
        used = set()
        pending = []
        while not self.accept("}"):
            if self.accept("..."):
                type_.extensible = True
                items = type_.enum_additions
            else:
                name = self.name()
                if self.accept("("):
                    value = int(self.next().text)
                    self.expect(")")
                    items.append((name, value))
                    used.add(value)
                else:
                    pending.append((items, len(items), name))
                    items.append((name, None))
            if not self.accept(","):
                self.expect("}")
                break
        # Items without a number take the smallest unused ones, in order.
        for lst, index, name in pending:
            while number in used:
                number += 1
            lst[index] = (name, number)
            used.add(number)
        return type_

    # ---- constraints -----------------------------------------------------

    def constraint(self, type_):
        """Reads one parenthesised constraint and keeps what PER sees."""
        self.expect("(")
        result = self.constraint_body(type_)
        self.expect(")")
        return result

    def constraint_body(self, type_):
        result = Constraint()
        while not self.at(")"):
            if self.accept("^"):
                continue
            if self.accept("|"):
                # A union widens the constraint; none of our modules needs it.
                self.fail("union constraints are not supported")
            if self.at(",") and self.at("...", 1):
                self.pos += 2
                if result.size is not None and result.range is None:
                    result.size_ext = True
                else:
                    result.range_ext = True
                continue
            if self.accept("SIZE"):
                size = self.size_constraint(type_)
                result.size, result.size_ext = size.size, size.size_ext
                if size.alphabet is not None:
                    result.alphabet = size.alphabet
            elif self.accept("FROM"):
                result.alphabet = self.alphabet()
            elif self.at("CONSTRAINED") or self.at("WITH"):
                while not self.at("{"):
                    self.next()
                self.skip_balanced("{", "}")
            elif self.at("("):
                inner = self.constraint(type_)
                result = result.merge(inner)
            elif self.peek().kind == "number" or self.at(MIN) or self.at(MAX):
                result.range = self.value_range()
            elif self.peek().kind == "name":
                self.next()          # a type constraint: (ClearToken)
            else:
                self.fail("unsupported constraint %r" % self.peek().text)
        return result

    def size_constraint(self, type_):
        self.expect("(")
        inner = self.constraint_body(type_)
        self.expect(")")
        result = Constraint()
        result.size, result.size_ext = inner.range, inner.range_ext
        result.alphabet = inner.alphabet
        return result

    def bound(self):
        token = self.next()
        if token.text in (MIN, MAX):
            return token.text
        if token.kind != "number":
            self.fail("expected a bound, found %r" % token.text, token)
        return int(token.text)

    def value_range(self):
        lb = self.bound()
        if self.accept(".."):
            self.accept("<")
            return (lb, self.bound())
        return (lb, lb)

    def alphabet(self):
        self.expect("(")
        chars = set()
        while not self.accept(")"):
            token = self.next()
            if token.kind == "string":
                if self.accept(".."):
                    last = self.next()
                    if last.kind != "string" or len(token.text) != 1 or len(last.text) != 1:
                        self.fail("bad character range", last)
                    chars.update(chr(c) for c in range(ord(token.text), ord(last.text) + 1))
                else:
                    chars.update(token.text)
            elif token.text not in ("|",):
                self.fail("unsupported alphabet %r" % token.text, token)
        return "".join(sorted(chars))


def parse_file(path):
    with open(path, encoding="latin-1") as handle:
        text = handle.read()
    parser = Parser(tokenize(text, path), path)
    return parser.module()
