"""Writes the tracer's generated part: an entry point for every name in exports.txt that
gdiplus.cpp does not write by hand, from the declarations in the toolchain's GDI+ headers and the
annotation in interface.txt, which names each parameter and says what it is; and the .def file that
exports them all.

  generate.py EXPORTS INTERFACE HAND_WRITTEN OUT_CPP OUT_DEF HEADER...

HAND_WRITTEN is gdiplus.cpp: its entry points are found by their definitions. The records the
declaration names are written as records.h beside OUT_CPP, for formats.h. The annotation is
checked against the headers first: a function they declare and exports.txt lists that it leaves out,
or a parameter whose type, role or count disagrees with them, is a line on standard error naming it,
and exit status 1. Each generated entry point forwards its arguments unchanged and writes its line,
each argument by its name and role (formats.h); a name no header declares is forwarded by a few
instructions that name it in the trace and jump to the library's own."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interface  # noqa: E402

DECLARATION = re.compile(r'^\s*([A-Za-z_][\w ]*?\**)\s*WINGDIPAPI\s+(\w+)\s*\(([^)]*)\)\s*;', re.MULTILINE)
HAND_WRITTEN = re.compile(r'^\w+ WINAPI (\w+)\(', re.MULTILINE)
ENUMERATION = re.compile(r'^(?:typedef\s+)?enum\s+(\w+)\s*\{([^}]*)\}', re.MULTILINE)
ALIAS = re.compile(r'^typedef\s+(?:enum\s+)?(\w+)\s+(Gp\w+)\s*;', re.MULTILINE)
PIXEL_FORMAT = re.compile(r'^#define\s+(PixelFormat\w+)', re.MULTILINE)
PIXEL_FORMAT_FLAGS = {'PixelFormatIndexed', 'PixelFormatGDI', 'PixelFormatAlpha', 'PixelFormatPAlpha',
                      'PixelFormatExtended', 'PixelFormatCanonical', 'PixelFormatMax', 'PixelFormatDontCare'}
# Enumerations whose numbers read best in hex, as the headers write them.
HEX_ENUMS = {'PixelFormat', 'EmfPlusRecordType'}


def declarations(headers):
    """{name: (result type, [parameter types])}, in the headers' order."""
    found = {}
    for header in headers:
        with open(header) as f:
            text = f.read()
        for result, name, params in DECLARATION.findall(text):
            params = [p.strip() for p in params.split(',')]
            found[name] = (result.strip(), [] if params in ([''], ['void'], ['VOID']) else params)
    return found


def base_type(param):
    """The type's own name: 'GDIPCONST GpPointF*' -> 'GpPointF'."""
    text = re.sub(r'\[.*\]', '', param.replace('GDIPCONST', '').replace('const', ''))
    return text.replace('*', '').replace('&', '').strip()


def is_pointer(param):
    return '*' in param or '[' in param or param.strip() == 'LPBYTE'


def is_const(param):
    return 'GDIPCONST' in param or 'const' in param.split()


def enumerations(headers):
    """({enumeration: [its names]}, {typedef: enumeration}) of the headers: the enumerations the
    tracer writes by name, and the Gp names the flat interface gives them. PixelFormat is a set of
    macros, of which the flags that make up a format are left out."""
    found, aliases = {}, {}
    for header in headers:
        with open(header) as f:
            text = f.read()
        for name, body in ENUMERATION.findall(text):
            found[name] = re.findall(r'^\s*(\w+)\s*(?:=|,|$)', body, re.MULTILINE)
        for name, alias in ALIAS.findall(text):
            aliases[alias] = name
        formats = [f for f in PIXEL_FORMAT.findall(text) if f not in PIXEL_FORMAT_FLAGS]
        if formats:
            found['PixelFormat'] = formats
    return found, aliases


INTEGERS = {'INT', 'UINT', 'INT16', 'UINT16', 'INT32', 'UINT32', 'LANGID', 'PROPID', 'size_t', 'DWORD', 'ULONG',
            'LONG', 'BYTE', 'PixelFormat', 'GraphicsState', 'GraphicsContainer'}


class Checker:
    """The annotation against the headers: each problem a line naming the function and parameter."""

    def __init__(self, path, enums, aliases):
        self.path, self.enums, self.aliases, self.problems = path, enums, aliases, []

    def problem(self, function, text):
        self.problems.append(f'{self.path}:{function.line}: {function.name}: {text}')

    def enum_of(self, header_type):
        base = base_type(header_type)
        base = self.aliases.get(base, base)
        return base if base in self.enums else None

    def check(self, function, result, header):
        if interface.normal_type(result) != function.result:
            self.problem(function, f'returns {function.result}, the header says {interface.normal_type(result)}')
        names = [p.name for p in function.parameters]
        for i in range(max(len(header), len(function.parameters))):
            if i >= len(header):
                self.problem(function, f'{names[i]}: parameter {i + 1}, which the header does not have')
                return
            if i >= len(function.parameters):
                self.problem(function, f'parameter {i + 1} ({interface.normal_type(header[i])}) is not annotated')
                return
            self.check_parameter(function, function.parameters[i], header[i], dict(zip(names, header)))
        if len(set(names)) != len(names):
            self.problem(function, 'two parameters of one name')

    def check_parameter(self, function, p, header_type, types):
        said = self.problem
        declared = interface.normal_type(header_type)
        fixed = re.fullmatch(r'(.*)\[(\w+)\]', declared)
        if fixed:
            declared = fixed.group(1) + '*'
            if p.count != fixed.group(2):
                said(function, f'{p.name}: the header fixes its count at {fixed.group(2)}, not {p.count}')
        if p.type != declared:
            said(function, f'{p.name}: type {p.type}, the header says {declared}')
            return
        pointer = is_pointer(header_type)
        if p.role != 'in' and (not pointer or is_const(header_type)):
            said(function, f'{p.name}: {p.role}, but {declared} is no pointer the call writes through')
        if p.count is not None:
            if not pointer:
                said(function, f'{p.name}: an array, but {declared} is no pointer')
                return
            # A function of formats.h takes what it needs; a count of its own is an integer.
            helper = re.search(r'\b(?!min\()\w+\(', p.count) is not None
            for star, name in interface.count_names(p.count):
                if name not in types:
                    if not name.isupper():
                        said(function, f'{p.name}: its count names no parameter: {name}')
                    continue
                counting = types[name]
                if not helper and (base_type(counting) not in INTEGERS or bool(star) != ('*' in counting)):
                    said(function, f'{p.name}: its count {star}{name} is {interface.normal_type(counting)}, '
                         f'not {"a pointer to " if star else ""}an integer')
        self.check_mark(function, p, declared, types)
        own = self.enum_of(header_type)
        if p.enum is not None:
            if p.enum not in self.enums:
                said(function, f'{p.name}: no enumeration {p.enum} in the headers')
            elif own is not None and own != p.enum:
                said(function, f'{p.name}: named by {p.enum}, but its type is {own}')
            elif own is None and base_type(header_type) not in INTEGERS:
                said(function, f'{p.name}: named by {p.enum}, but {declared} is no integer')

    # The types each mark of a parameter's own takes.
    MARK_TYPES = {'file': 'WCHAR', 'stream': 'IStream', 'lock': 'BitmapData', 'unlock': 'BitmapData',
                  'gdi bitmap': 'HBITMAP', 'dc': 'HDC', 'window': 'HWND'}

    def check_mark(self, function, p, declared, types):
        wanted = self.MARK_TYPES.get(p.kind)
        if wanted and base_type(declared) != wanted:
            self.problem(function, f'{p.name}: a {p.kind}, but {declared} is no {wanted}')
        if p.kind == 'file' and not is_const(types[p.name]):
            self.problem(function, f'{p.name}: a file, but {declared} is no path the call reads')
        if p.kind == 'bytes' and p.count is None:
            self.problem(function, f'{p.name}: bytes, but no count of them')
        if p.kind in ('pixels', 'bytes') and not is_pointer(types[p.name]):
            self.problem(function, f'{p.name}: {p.kind}, but {declared} is no pointer')
        wanted_uses = {'pixels': 4, 'lock': 2, 'unlock': 1, 'encoders': 2}.get(p.kind, 0)
        if len(p.uses) != wanted_uses:
            self.problem(function, f'{p.name}: {p.kind} takes {wanted_uses} parameters, not {len(p.uses)}')


def c_count(count, args):
    """A count of the annotation as C++ over the entry point's arguments."""
    def name(match):
        star, word = match.groups()
        if word not in args:
            return match.group(0)
        return f'Deref({args[word]})' if star else args[word]
    text = interface.COUNT_NAMES.sub(name, count.replace('min(', 'Least('))
    return f'static_cast<INT>({text})'


# How a type line says its values are written: functions of formats.h.
WRITERS = {'colour': 'Colour', 'bool': 'Bool', 'guid': 'Guid', 'hex': 'HexOf'}


def writer(p, header_type, enums_used, enum, flags):
    """How one element of the parameter is written: a function of formats.h, or None for Element."""
    if enum:
        enums_used.add(enum)
        return f'Named{{k{enum}, {"true" if flags else "false"}, {"true" if flags or enum in HEX_ENUMS else "false"}}}'
    return WRITERS.get(p.writer)


def entry_point(name, result, params, annotated, checker, enums_used, by_hand=False):
    """An entry point that forwards and writes its line; for one gdiplus.cpp writes by hand, the two
    halves of its line instead, TraceBefore_NAME (the arguments) and TraceAfter_NAME (what came
    back, and what the call wrote), which it calls around the real call."""
    args = [f'a{i}' for i in range(len(params))]
    by_name = {p.name: a for p, a in zip(annotated, args)}
    # 'WCHAR[LF_FACESIZE]' takes its name before the brackets.
    declared = ', '.join(p.replace('[', f' {a}[', 1) if '[' in p else f'{p} {a}' for p, a in zip(params, args))
    ins, outs, before, after = [], [], [], []
    for param, arg, p in zip(params, args, annotated):
        # What the call reads or writes that is kept beside calls.txt, and what only the tracer can say of a
        # handle the program made itself: attributes after the argument, "scan0.size=.. scan0.kept=..".
        uses = [by_name[u] for u in p.uses]
        attributes = None
        if p.kind == 'file' and p.how == 'read':
            # The copy is of the file as the library finds it: taken before the call.
            attributes = f'call.Copy({arg}, L"read")'
        elif p.kind == 'file':
            after.append(f'call.Add(call.Copy({arg}, L"wrote"));')
        elif p.kind == 'stream' and p.how == 'read':
            attributes = f'KeepStreamRead("{p.name}", {arg}, call.Number())'
        elif p.kind == 'stream':
            before.append(f'StreamWritten {arg}Written({arg});')
            after.append(f'call.Add({arg}Written.Kept("{p.name}", call.Number()));')
        elif p.kind == 'pixels':
            attributes = f'KeepScan("{p.name}", {arg}, {", ".join(uses)}, call.Number())'
        elif p.kind == 'bytes':
            attributes = f'KeepBytes("{p.name}", {arg}, Bytes({c_count(p.count, by_name)}), call.Number())'
        elif p.kind == 'unlock':
            attributes = f'KeepUnlocked("{p.name}", {uses[0]}, {arg}, call.Number())'
        elif p.kind == 'lock':
            outs.append(f'.Given("{p.name}", DescribeOut({arg}))')
            after.insert(0, f'if (result == Ok) NoteLock({uses[0]}, {uses[1]});')
        elif p.kind == 'gdi bitmap' and p.role == 'in':
            attributes = f'KeepGdiBitmap("{p.name}", {arg}, call.Number())'
        elif p.kind == 'dc' and p.role == 'in':
            attributes = f'DescribeDc("{p.name}", {arg}, call.Number())'
        elif p.kind == 'window' and p.role == 'in':
            attributes = f'DescribeWindow("{p.name}", {arg})'
        elif p.kind == 'callback' and p.role == 'in':
            attributes = f'DescribeCallback("{p.name}", reinterpret_cast<const void*>({arg}))'
        elif p.kind == 'encoder':
            attributes = f'EncoderMime({arg})'
        elif p.kind == 'encoders':
            # The records are only what the library says they are when it says Ok.
            after.append(f'if (result == Ok) call.Add(EncoderTable({", ".join(uses)}, {arg}));')
        if p.kind in ('pixels', 'bytes'):
            ins.append(f'.Arg("{p.name}", PointerOf({arg}))')
            ins.append(f'.Add({attributes})')
            continue
        if p.kind == 'unlock':
            ins.append(f'.Arg("{p.name}", Pointee({arg}))')
            ins.append(f'.Add({attributes})')
            continue
        if p.kind == 'gdi bitmap' and p.role == 'in':
            ins.append(f'.Arg("{p.name}", GdiBitmapText({arg}))')
            ins.append(f'.Add({attributes})')
            continue
        enum = p.enum or checker.enum_of(param)
        write = writer(p, param, enums_used, enum, p.flags)
        base = base_type(param)
        text = base == 'WCHAR'
        count = c_count(p.count, by_name) if p.count else None
        if p.role == 'out':
            ins.append(f'.Arg("{p.name}", PointerOf({arg}))')
        elif count:
            if text:
                ins.append(f'.Arg("{p.name}", TextOf({arg}, {count}))')
            else:
                ins.append(f'.Arg("{p.name}", Elements({arg}, {count}{", " + write if write else ""}))')
        elif p.role == 'inout':
            ins.append(f'.Arg("{p.name}", Pointee({arg}{", " + write if write else ""}))')
        elif write and not is_pointer(param):
            ins.append(f'.Arg("{p.name}", {write}({arg}))')
        else:
            ins.append(f'.Arg("{p.name}", Describe({arg}))')
        if attributes:
            ins.append(f'.Add({attributes})')
        if p.role in ('out', 'inout'):
            if p.kind == 'gdi bitmap':
                outs.append(f'.Given("{p.name}", GdiBitmapOut({arg}))')
            elif count and text:
                outs.append(f'.Given("{p.name}", TextOut({arg}, {count}))')
            elif count:
                outs.append(f'.Given("{p.name}", OutElements({arg}, {count}{", " + write if write else ""}))')
            else:
                outs.append(f'.Given("{p.name}", DescribeOut({arg}{", " + write if write else ""}))')
    if by_hand:
        return halves(name, declared, ins, before, outs, after)
    lines = [f'extern "C" {result} WINGDIPAPI {name}({declared})', '{',
             f'    static const auto real = reinterpret_cast<decltype(&DllExports::{name})>(RealEntry("{name}"));',
             f'    Call call("{name}");']
    if ins:
        lines.append('    call' + ''.join(ins) + ';')
    lines += [f'    {line}' for line in before]
    if result in ('VOID', 'void'):
        lines += ['    if (!real) {', '        call.Absent().Write();', '        return;', '    }',
                  f'    real({", ".join(args)});', '    call.NoResult();']
    else:
        absent = 'NotImplemented' if result == 'GpStatus' else '0'
        lines += ['    if (!real) {', '        call.Absent().Write();', f'        return {absent};', '    }',
                  f'    {result} result = real({", ".join(args)});',
                  '    call.Result(result);' if result == 'GpStatus' else '    call.Returned(Describe(result));']
    if outs:
        # What a failed call left in the caller's memory is not the library's answer, and may differ
        # from run to run.
        guard = 'if (result == Ok) ' if result == 'GpStatus' else ''
        lines.append(f'    {guard}call' + ''.join(outs) + ';')
    lines += [f'    {line}' for line in after]
    lines.append('    call.Write();')
    if result not in ('VOID', 'void'):
        lines.append('    return result;')
    lines.append('}')
    return '\n'.join(lines)


def halves(name, declared, ins, before, outs, after):
    """TraceBefore_NAME and TraceAfter_NAME of an entry point gdiplus.cpp writes by hand. What came
    back is written whatever the status, as those entry points always have: a failed read-back's
    *bitmap=NULL is what the reports read."""
    if before:
        raise ValueError(f'{name}: what it keeps across the call needs a generated entry point')
    lines = [f'extern "C" void TraceBefore_{name}(Call& call, {declared})', '{']
    if ins:
        lines.append('    call' + ''.join(ins) + ';')
    lines += ['}', '', f'extern "C" void TraceAfter_{name}(Call& call, int result, {declared})', '{',
              '    (void)result;']
    if outs:
        lines.append('    call' + ''.join(outs) + ';')
    lines += [f'    {line}' for line in after]
    lines.append('}')
    return '\n'.join(lines)


def hand_written_header(functions, names, interface_file):
    """hand_written.h: the halves' declarations, in the declaration's own types, for gdiplus.cpp."""
    out = [f'// Written by trace/generate.py from {os.path.basename(interface_file)}: not to be edited.',
           '// What the hand-written entry points write, as the declaration says (gdiplus.cpp).', '#pragma once', '',
           'extern "C" {']
    for name in names:
        declared = ', '.join(f'{p.type} {p.name}' for p in functions[name].parameters)
        out.append(f'void TraceBefore_{name}(trace::Call& call, {declared});')
        out.append(f'void TraceAfter_{name}(trace::Call& call, int result, {declared});')
    out.append('}')
    return '\n'.join(out) + '\n'


def records_header(records, interface_file):
    """records.h: a Value for each record the declaration names, which formats.h writes them by."""
    out = [f'// Written by trace/generate.py from {os.path.basename(interface_file)}: not to be edited.',
           '// How each record is written, by its fields; formats.h includes it.', '#pragma once', '']
    for record in records.values():
        fields = [(f, f'{WRITERS[how]}(r.{f})' if how else f'Field(r.{f})') for f, how in record.fields]
        if record.named:
            # A field of a record within it (bmiHeader.biWidth) is written by its own name.
            parts = ' + " " + '.join(f'"{f.split(".")[-1]}=" + {text}' for f, text in fields)
        else:
            parts = ' + "," + '.join(text for f, text in fields)
        out.append(f'inline std::string Value(const {record.name}& r) {{ return std::string("{{") + {parts} + "}}"; }}')
    return '\n'.join(out) + '\n'


def enum_tables(enums, used):
    """A table of names a used enumeration, in the headers' order: the first name of a value counts."""
    out = []
    for enum in sorted(used):
        entries = ', '.join(f'{{static_cast<long long>({n}), "{n}"}}' for n in enums[enum])
        out.append(f'const EnumName k{enum}[] = {{{entries}, {{0, nullptr}}}};')
    return '\n'.join(out)


def thunks(names):
    """Entry points for names no header declares: each saves the argument registers, has
    UndeclaredCall write its line and find the library's entry point, restores them and jumps
    there, so that the library sees the call as the program made it and returns to the program."""
    out = ['// Entry points no header declares: their arguments and result are not known.',
           'const char* const undeclaredNames[] = {' + ', '.join(f'"{n}"' for n in names) + '};', '',
           '#if defined(__x86_64__)']
    for i, name in enumerate(names):
        out.append(f'asm(".text\\n.globl {name}\\n{name}:\\n"\n'
                   '    "push %rcx\\npush %rdx\\npush %r8\\npush %r9\\nsub $104, %rsp\\n"\n'
                   '    "movdqu %xmm0, 32(%rsp)\\nmovdqu %xmm1, 48(%rsp)\\nmovdqu %xmm2, 64(%rsp)\\nmovdqu %xmm3, 80(%rsp)\\n"\n'
                   f'    "mov ${i}, %ecx\\ncall UndeclaredCall\\n"\n'
                   '    "movdqu 32(%rsp), %xmm0\\nmovdqu 48(%rsp), %xmm1\\nmovdqu 64(%rsp), %xmm2\\nmovdqu 80(%rsp), %xmm3\\n"\n'
                   '    "add $104, %rsp\\npop %r9\\npop %r8\\npop %rdx\\npop %rcx\\njmp *%rax\\n");')
    out.append('#else')
    for i, name in enumerate(names):
        out.append(f'asm(".text\\n.globl _{name}\\n_{name}:\\n"\n'
                   f'    "push %ecx\\npush %edx\\npush ${i}\\ncall _UndeclaredCall@4\\npop %edx\\npop %ecx\\njmp *%eax\\n");')
    out.append('#endif')
    return '\n'.join(out)


def check(path, functions, exports, declared, checker):
    """The problems of the annotation at path against the headers' declarations, in file order."""
    for name in exports:
        if name in declared and name not in functions:
            checker.problems.append(f'{path}: {name}: declared and exported, not annotated')
    for name, function in functions.items():
        if name not in declared or name not in exports:
            checker.problem(function, 'annotated, but ' + ('not declared' if name not in declared else 'not exported'))
        else:
            checker.check(function, *declared[name])
    return checker.problems


def main(exports_file, interface_file, hand_written_file, out_cpp, out_def, *headers):
    with open(exports_file) as f:
        exports = [line.strip() for line in f if line.strip() and not line.startswith('#')]
    with open(hand_written_file) as f:
        by_hand = set(HAND_WRITTEN.findall(f.read()))
    declared = declarations(headers)
    enums, aliases = enumerations(headers)
    checker = Checker(interface_file, enums, aliases)
    try:
        declaration = interface.declaration(interface_file)
        functions = declaration.functions
    except interface.Malformed as malformed:
        print(f'generate.py: {malformed}', file=sys.stderr)
        return 1
    problems = check(interface_file, functions, exports, declared, checker)
    if problems:
        for problem in problems:
            print(f'generate.py: {problem}', file=sys.stderr)
        return 1
    generated = [n for n in exports if n in declared and n not in by_hand]
    halves_of = [n for n in exports if n in declared and n in by_hand and n in functions]
    undeclared = [n for n in exports if n not in declared and n not in by_hand]
    used = set()
    points = [entry_point(n, *declared[n], functions[n].parameters, checker, used) + '\n' for n in generated]
    points += [entry_point(n, *declared[n], functions[n].parameters, checker, used, by_hand=True) + '\n'
               for n in halves_of]
    parts = [f'// Written by trace/generate.py from {os.path.basename(interface_file)} and '
             f'{", ".join(os.path.basename(h) for h in headers)}: not to be edited.',
             '#include "formats.h"', '', 'using namespace trace;', '', enum_tables(enums, used), '']
    parts += points
    parts.append(thunks(undeclared))
    parts.append('\n// Called by the entry points above: writes the line, and gives the library\'s entry point.\n'
                 'extern "C" __attribute__((used)) FARPROC WINAPI UndeclaredCall(int index)\n'
                 '{\n    return Undeclared(undeclaredNames[index]);\n}')
    with open(out_cpp, 'w') as f:
        f.write('\n'.join(parts) + '\n')
    with open(os.path.join(os.path.dirname(out_cpp), 'records.h'), 'w') as f:
        f.write(records_header(declaration.records, interface_file))
    with open(os.path.join(os.path.dirname(out_cpp), 'hand_written.h'), 'w') as f:
        f.write(hand_written_header(functions, halves_of, interface_file))
    with open(out_def, 'w') as f:
        f.write('; Written by trace/generate.py: every name that exports.txt lists, undecorated.\nEXPORTS\n')
        f.writelines(f'  {n}\n' for n in exports)
    return 0


if __name__ == '__main__':
    sys.exit(main(*sys.argv[1:]))
