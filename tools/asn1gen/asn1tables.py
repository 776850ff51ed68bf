"""Turns parsed ASN.1 modules into the flat module tables of the H.323 stack.

One table per module: its type records (numbered from 1) and its component
records (numbered from 1), laid out so that the components of a SEQUENCE or
CHOICE are consecutive, root components first, and a SEQUENCE OF has exactly
one component record describing its element. The rules that decide the
numbers and names:

- The module's own types come first, in source order; every anonymous inner
  type follows its outer type at once, depth first (pre-order), and is named
  after the outer type and the component, joined by "_".
- Types the module imports, directly or through the imports of other
  modules, are repeated in the table after its own types, in the order in
  which they are first referenced. A reference never leaves the table.
- An explicit import wins over a local definition of the same name; the
  shadowed local definition is left out.
- Types of one name from different modules stay apart (H.225.0's own
  NonStandardParameter and the H.245 and H.235 ones it pulls in).
- An anonymous SEQUENCE OF (or SET OF) is a type "SequenceOf_" (or "SetOf_")
  plus the element's name; such types are shared inside a table only where
  element and SIZE constraint agree.
- Constructed types and ENUMERATED are always references; a basic type is
  written inline in its component record, or referenced by name when the
  component names it without adding a constraint.
- A parameterised type (SIGNED{}, ENCRYPTED{}, HASHED{}) becomes one type per
  distinct list of actual parameters, named "SIGNED{EncodedGeneralToken}".
"""

from asn1parse import Asn1Error, MAX, MIN, STRING_KINDS

KIND_CODES = {
    "BOOLEAN": 0, "INTEGER": 1, "ENUMERATED": 2, "BIT STRING": 4,
    "OCTET STRING": 5, "NULL": 6, "SEQUENCE": 7, "SEQUENCE OF": 8, "SET": 9,
    "SET OF": 10, "CHOICE": 11, "OBJECT IDENTIFIER": 12, "NumericString": 13,
    "PrintableString": 14, "VisibleString": 15, "IA5String": 16,
    "GeneralString": 17, "BMPString": 18, "REF": 19, "OPEN": 20,
}
KIND_NAMES = {code: name for name, code in KIND_CODES.items()}
KIND_NAMES[19] = "reference"
KIND_NAMES[20] = "open type"

CONSTRUCTED = ("SEQUENCE", "SET", "SEQUENCE OF", "SET OF", "CHOICE", "ENUMERATED")
SIZED = ("BIT STRING", "OCTET STRING", "SEQUENCE OF", "SET OF") + STRING_KINDS
UNBOUNDED = 0xFFFFFFFF

# The element names used in "SequenceOf_" names for elements of a basic type.
BASIC_NAMES = {
    "BOOLEAN": "Boolean", "INTEGER": "Integer", "BIT STRING": "BitString",
    "OCTET STRING": "OctetString", "NULL": "Null",
    "OBJECT IDENTIFIER": "ObjectIdentifier", "OPEN": "OpenType",
}


class Field:
    """One component record."""

    def __init__(self, name):
        self.name = name
        self.kind = None         # kind name as in KIND_CODES
        self.ref = None          # TableType for kind REF
        self.optional = False
        self.addition = False
        self.extensible = False
        self.constrained = False
        self.lb = 0
        self.ub = 0
        self.alphabet = None

    def key(self):
        return (self.kind, id(self.ref) if self.ref else None, self.extensible,
                self.constrained, self.lb, self.ub, self.alphabet)


class TableType:
    """One type record and the component records it owns."""

    def __init__(self, name, origin, key):
        self.name = name
        self.origin = origin      # name of the module that defines it
        self.key = key
        self.number = 0
        self.cname = None
        self.kind = None
        self.fields = []          # SEQUENCE/CHOICE components, or the one element
        self.shares = None        # an alias shares the component records of this type
        self.root_count = 0
        self.optional_count = 0
        self.extensible = False
        self.extension_count = 0
        self.constrained = False
        self.lb = 0
        self.ub = 0
        self.alphabet = None
        self.first_field = 0
        self.enums = []           # (index, name, number), for the listing
        self.definition = None    # (Type, Env) that describes it


class Env:
    """Where a type is read: its module, and the bindings of the formal
    parameters of the parameterised type being expanded."""

    def __init__(self, module, bindings=None):
        self.module = module
        self.bindings = bindings or {}


class TableBuilder:
    def __init__(self, modules, aliases, root_name, rename):
        self.modules = modules          # full name -> Module
        self.aliases = aliases          # module reference as written -> full name
        self.root = modules[root_name]
        self.rename = rename            # (module, type name) -> published name
        self.types = []
        self.memo = {}
        self.created = []               # every TableType, in order of creation

    # ---- name resolution -------------------------------------------------

    def module_of(self, reference, env):
        full = self.aliases.get(reference, reference)
        if full not in self.modules:
            raise Asn1Error("%s: unknown module %s" % (env.module.name, reference))
        return self.modules[full]

    def lookup(self, name, env):
        """The module and assignment a type name denotes inside env."""
        seen = set()
        module = env.module
        while True:
            if (module.name, name) in seen:
                raise Asn1Error("import cycle for %s" % name)
            seen.add((module.name, name))
            if name in module.imports:
                module = self.module_of(module.imports[name], Env(module))
                continue
            if name in module.assignments:
                return module, module.assignments[name]
            raise Asn1Error("%s: unknown type %s" % (module.name, name))

    def shadowed(self, module, name):
        """True when an explicit import of this name hides the module's own type."""
        return name in module.imports

    def display_name(self, module, name):
        return self.rename(module.name, name)

    # ---- entries ---------------------------------------------------------

    def named(self, module, assignment, actuals):
        """The table type for a named type (a parameterised one with its actual parameters)."""
        actual_keys = tuple(self.type_key(t, e) for t, e in actuals)
        key = ("named", module.name, assignment.name, actual_keys)
        if key in self.memo:
            return self.memo[key]
        name = self.display_name(module, assignment.name)
        if actuals:
            name += "{" + ",".join(self.actual_name(t, e) for t, e in actuals) + "}"
        entry = TableType(name, module.name, key)
        bindings = dict(zip(assignment.params, actuals))
        entry.definition = (assignment.type, Env(module, bindings))
        self.memo[key] = entry
        self.created.append(entry)
        return entry

    def actual_name(self, type_, env):
        if type_.kind == "REF":
            return type_.ref
        return type_.kind.replace(" ", "")

    def type_key(self, type_, env):
        """A key that tells actual parameters apart."""
        if type_.kind == "REF":
            if type_.ref in env.bindings:
                return self.type_key(*env.bindings[type_.ref])
            module, assignment = self.lookup(type_.ref, env)
            return ("ref", module.name, assignment.name,
                    tuple(self.type_key(t, env) for t in type_.actuals))
        return ("builtin", type_.kind, id(type_))

    def anonymous(self, parent, component_name, type_, env):
        key = ("inner", parent.key, component_name)
        if key in self.memo:
            return self.memo[key]
        entry = TableType(parent.name + "_" + component_name, parent.origin, key)
        entry.definition = (type_, env)
        self.memo[key] = entry
        self.created.append(entry)
        self.number(entry)
        return entry

    def sequence_of(self, parent, component_name, type_, env):
        """An anonymous SEQUENCE OF; shared only where element and SIZE agree."""
        prefix = "SequenceOf_" if type_.kind == "SEQUENCE OF" else "SetOf_"
        if type_.element.kind in CONSTRUCTED:
            # An element written out in place belongs to this component alone.
            key = ("of-inner", parent.key, component_name)
            entry = TableType(prefix + parent.name + "_" + component_name, parent.origin, key)
            entry.definition = (type_, env)
            entry.element_parent = (parent, component_name)
            self.memo[key] = entry
            self.created.append(entry)
            self.number(entry)
            return entry
        element = self.field_for(parent, "element", type_.element, env, component_name)
        size = type_.constraint.size if type_.constraint else None
        size_ext = type_.constraint.size_ext if type_.constraint else False
        key = ("of", type_.kind, element.key(), size, size_ext)
        if key in self.memo:
            return self.memo[key]
        entry = TableType(prefix + self.element_name(element), parent.origin, key)
        entry.definition = (type_, env)
        entry.prebuilt_element = element
        entry.first_use = parent.name + "_" + component_name
        self.memo[key] = entry
        self.created.append(entry)
        self.number(entry)
        return entry

    def element_name(self, field):
        if field.kind == "REF":
            return field.ref.name
        if field.kind in BASIC_NAMES:
            return BASIC_NAMES[field.kind]
        return field.kind

    # ---- numbering and building -----------------------------------------

    def number(self, entry):
        if entry.number:
            return
        self.types.append(entry)
        entry.number = len(self.types)
        self.build(entry)

    def build(self, entry):
        type_, env = entry.definition
        self.fill(entry, type_, env, None)

    def fill(self, entry, type_, env, extra):
        """Fills the record of entry from type_, following aliases; extra is a
        constraint added by the alias chain."""
        if type_.kind == "REF":
            constraint = type_.constraint if extra is None else \
                (type_.constraint.merge(extra) if type_.constraint else extra)
            target, target_env = self.deref(type_, env)
            if target.kind == "REF" or target.kind not in CONSTRUCTED or constraint is not None:
                # An alias of a basic type, or one that adds a constraint:
                # a record of its own.
                return self.fill(entry, target, target_env, constraint)
            # An alias of a constructed type shares the components of its target.
            other = self.type_entry(type_, env)
            self.number(other)
            entry.shares = other
            entry.kind = other.kind
            return
        entry.kind = type_.kind
        constraint = type_.constraint
        if extra is not None:
            constraint = constraint.merge(extra) if constraint else extra
        if type_.kind in ("SEQUENCE", "SET", "CHOICE"):
            entry.extensible = type_.extensible
            for component in type_.components:
                field = self.field_for(entry, component.name, component.type, env, component.name)
                field.optional = component.optional
                field.addition = component.addition
                entry.fields.append(field)
            entry.root_count = sum(1 for f in entry.fields if not f.addition)
            entry.extension_count = len(entry.fields) - entry.root_count
            if type_.kind != "CHOICE":
                entry.optional_count = sum(1 for f in entry.fields if f.optional and not f.addition)
            return
        if type_.kind == "ENUMERATED":
            entry.extensible = type_.extensible
            ordered = sorted(type_.enums, key=lambda item: item[1])
            entry.optional_count = len(ordered)
            entry.enums = [(i, name, number) for i, (name, number) in enumerate(ordered)]
            base = len(ordered)
            entry.enums += [(base + i, name, number) for i, (name, number) in enumerate(type_.enum_additions)]
            return
        if type_.kind in ("SEQUENCE OF", "SET OF"):
            element = getattr(entry, "prebuilt_element", None)
            if element is None:
                parent, component = getattr(entry, "element_parent", (entry, "element"))
                element = self.field_for(parent, "element", type_.element, env, component)
            element.name = type_.element_name or "element"
            entry.fields = [element]
            apply_constraint(entry, "SEQUENCE OF", constraint)
            return
        apply_constraint(entry, type_.kind, constraint)

    def deref(self, type_, env):
        """The definition a REF denotes, with the environment to read it in."""
        if type_.ref in env.bindings:
            return env.bindings[type_.ref]
        module, assignment = self.lookup(type_.ref, env)
        if assignment.params:
            actuals = [(t, env) for t in type_.actuals]
            return assignment.type, Env(module, dict(zip(assignment.params, actuals)))
        return assignment.type, Env(module)

    def type_entry(self, type_, env):
        """The table type a REF names (unnumbered until it is reached)."""
        if type_.ref in env.bindings:
            actual, actual_env = env.bindings[type_.ref]
            if actual.kind != "REF":
                raise Asn1Error("a built-in actual parameter is not supported")
            return self.type_entry(actual, actual_env)
        module, assignment = self.lookup(type_.ref, env)
        if len(type_.actuals) != len(assignment.params):
            raise Asn1Error("%s: wrong number of parameters for %s" % (env.module.name, type_.ref))
        return self.named(module, assignment, [(t, env) for t in type_.actuals])

    def basic_of(self, type_, env):
        """Follows a chain of aliases to a built-in type; returns the built-in
        type, its environment and the constraint the chain adds, or None
        when the chain ends in a constructed type."""
        constraint = None
        while type_.kind == "REF":
            if type_.constraint is not None:
                constraint = type_.constraint.merge(constraint) if constraint else type_.constraint
            type_, env = self.deref(type_, env)
        if type_.kind in CONSTRUCTED:
            return None
        if type_.constraint is not None:
            constraint = type_.constraint.merge(constraint) if constraint else type_.constraint
        return type_, env, constraint

    def field_for(self, parent, name, type_, env, component_name):
        field = Field(name)
        if type_.kind == "REF":
            if type_.constraint is None:
                field.kind = "REF"
                field.ref = self.type_entry(type_, env)
                return field
            basic = self.basic_of(type_, env)
            if basic is not None:
                # A named basic type narrowed by the component: written inline.
                base, _, constraint = basic
                field.kind = base.kind
                apply_constraint(field, base.kind, constraint)
                return field
            field.kind = "REF"
            field.ref = self.type_entry(type_, env)
            if type_.constraint.size is not None:
                # A SEQUENCE OF narrowed by the component: the bounds go on the component.
                apply_constraint(field, "SEQUENCE OF", type_.constraint)
            return field
        if type_.kind in ("SEQUENCE OF", "SET OF"):
            field.kind = "REF"
            field.ref = self.sequence_of(parent, component_name, type_, env)
            return field
        if type_.kind in CONSTRUCTED:
            field.kind = "REF"
            field.ref = self.anonymous(parent, component_name, type_, env)
            return field
        field.kind = type_.kind
        apply_constraint(field, type_.kind, type_.constraint)
        return field

    # ---- the whole table -------------------------------------------------

    def build_table(self):
        for name in self.root.order:
            assignment = self.root.assignments[name]
            if assignment.params or self.shadowed(self.root, name):
                continue
            self.number(self.named(self.root, assignment, []))
        # Everything referenced but not yet reached: imports and parameterised
        # instances, in the order they were first referenced.
        index = 0
        while index < len(self.created):
            self.number(self.created[index])
            index += 1
        self.assign_fields()
        self.rename_variants()
        self.assign_cnames()
        return self.types

    def assign_fields(self):
        next_field = 1
        for entry in self.types:
            if entry.shares is not None or not entry.fields:
                continue
            entry.first_field = next_field
            next_field += len(entry.fields)
        for entry in self.types:
            target = entry
            while target.shares is not None:
                target = target.shares
            if target is not entry:
                entry.first_field = target.first_field
                entry.root_count = target.root_count
                entry.optional_count = target.optional_count
                entry.extensible = target.extensible
                entry.extension_count = target.extension_count
                entry.constrained = target.constrained
                entry.lb, entry.ub = target.lb, target.ub
                entry.alphabet = target.alphabet
                entry.enums = target.enums
        self.field_count = next_field - 1

    def rename_variants(self):
        """Shared SEQUENCE OF types of one element name whose constraints
        differ: the unconstrained one (else the first) keeps the name, each
        other one is named after the component that first used it."""
        groups = {}
        for entry in self.types:
            if getattr(entry, "first_use", None) is not None:
                groups.setdefault((entry.origin, entry.name), []).append(entry)
        for entries in groups.values():
            if len(entries) < 2:
                continue
            keep = next((e for e in entries if not e.constrained and not e.fields[0].constrained), entries[0])
            for entry in entries:
                if entry is not keep:
                    entry.name = entry.first_use

    def assign_cnames(self):
        """Names for the C++ constants: the table's own types keep their
        name; a name that several modules give to different types is
        qualified by the defining module's prefix for the foreign ones."""
        by_name = {}
        for entry in self.types:
            by_name.setdefault(identifier(entry.name), []).append(entry)
        for name, entries in by_name.items():
            if len(entries) == 1:
                entries[0].cname = name
                continue
            for entry in entries:
                if entry.origin == self.root.name and entry is entries[0]:
                    entry.cname = name
                else:
                    entry.cname = PREFIXES[entry.origin] + "_" + name
        seen = {}
        for entry in self.types:
            if entry.cname in seen:
                other = seen[entry.cname]
                raise Asn1Error("%s: two types would be named %s (%d and %d)" %
                                (self.root.name, entry.cname, other.number, entry.number))
            seen[entry.cname] = entry


def apply_constraint(record, kind, constraint):
    if constraint is None:
        return
    if kind == "INTEGER" and constraint.range is not None:
        lb, ub = constraint.range
        if lb == MIN:
            return               # no lower bound: unconstrained
        record.lb = lb
        if ub == MAX:
            # Semi-constrained: not a range, but the lower bound still counts.
            return
        record.constrained = True
        record.ub = ub
        record.extensible = constraint.range_ext
        return
    if kind in SIZED and constraint.size is not None:
        lb, ub = constraint.size
        record.constrained = True
        record.lb = 0 if lb == MIN else lb
        record.ub = UNBOUNDED if ub == MAX else ub
        record.extensible = constraint.size_ext
    if kind in STRING_KINDS and constraint.alphabet is not None:
        record.alphabet = constraint.alphabet


def identifier(name):
    out = []
    for c in name:
        out.append(c if c.isalnum() else "_")
    text = "".join(out).replace("__", "_").strip("_")
    return text


PREFIXES = {
    "Q931-MESSAGES": "Q931",
    "H323-MESSAGES": "H225",
    "H235-SECURITY-MESSAGES": "H235",
    "MULTIMEDIA-SYSTEM-CONTROL": "H245",
    "Remote-Operations-Apdus": "X880",
    "H4501-Supplementary-ServiceAPDU-Structure": "H4501",
    "Call-Transfer-Operations": "H4502",
    "Call-Diversion-Operations": "H4503",
    "Call-Hold-Operations": "H4504",
    "Call-Park-Pickup-Operations": "H4505",
    "Call-Waiting-Operations": "H4506",
    "Message-Waiting-Indication-Operations": "H4507",
    "Zentravox-H323-Extentions": "ZV",
    "V150MOIP-CAPABILITY": "V150",
}
