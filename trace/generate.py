"""Writes the tracer's generated part: an entry point for every name in exports.txt that
gdiplus.cpp does not write by hand, from the declarations in the toolchain's GDI+ headers, and
the .def file that exports them all.

  generate.py EXPORTS HAND_WRITTEN OUT_CPP OUT_DEF HEADER...

HAND_WRITTEN is gdiplus.cpp: its entry points are found by their definitions. Each generated
entry point forwards its arguments unchanged and writes its line, the arguments described by
their types (formats.h); a name no header declares is forwarded by a few instructions that
name it in the trace and jump to the library's own."""
import re
import sys

DECLARATION = re.compile(r'^\s*([A-Za-z_][\w ]*?\**)\s*WINGDIPAPI\s+(\w+)\s*\(([^)]*)\)\s*;', re.MULTILINE)
HAND_WRITTEN = re.compile(r'^\w+ WINAPI (\w+)\(', re.MULTILINE)
# What an argument is called, for types whose own name says little.
NAMES = {'WCHAR': 'string', 'VOID': 'data', 'void': 'data', 'BYTE': 'bytes', 'LPBYTE': 'bytes',
         'IStream': 'stream', 'CGpEffect': 'effect', 'IDirectDrawSurface7': 'surface'}
# Functions that write the file they name; the others read theirs.
WRITES_FILE = re.compile(r'Save|Record|ToFile')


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


def name_of(param, function):
    base = base_type(param)
    if base == 'WCHAR' and is_const(param) and 'File' in function:
        return 'filename'
    if base in NAMES:
        return NAMES[base]
    if re.match(r'Gp[A-Z]', base):
        base = base[2:]
    return base.lower() if base.upper() == base else base[0].lower() + base[1:]


def counts(params):
    """For each parameter, the index of the INT that counts its elements, or None: the INT right
    after a pointer, and after a run of pointers of one type (a blend's factors and positions)."""
    found = [None] * len(params)
    for i, param in enumerate(params):
        if param != 'INT':
            continue
        j = i - 1
        while j >= 0 and is_pointer(params[j]) and base_type(params[j]) == base_type(params[i - 1]):
            found[j] = i
            j -= 1
    return found


def entry_point(name, result, params):
    args = [f'a{i}' for i in range(len(params))]
    names, used = [], {}
    for param in params:
        word = name_of(param, name)
        used[word] = used.get(word, 0) + 1
        names.append(word if used[word] == 1 else f'{word}{used[word]}')
    counted = counts(params)
    # 'WCHAR[LF_FACESIZE]' takes its name before the brackets.
    declared = ', '.join(p.replace('[', f' {a}[', 1) if '[' in p else f'{p} {a}' for p, a in zip(params, args))
    ins, outs, before, after = [], [], [], []
    for i, (param, arg, word) in enumerate(zip(params, args, names)):
        count = f', {args[counted[i]]}' if counted[i] is not None else ''
        if base_type(param) == 'ARGB':
            if not is_pointer(param):
                ins.append(f'.Arg("{word}", Colour({arg}))')
            elif is_const(param):
                ins.append(f'.Arg("{word}", Colours({arg}{count or ", 1"}))')
            else:
                ins.append(f'.Arg("{word}", Pointer({arg}))')
                outs.append(f'.Given("{word}", Colours({arg}{count}))' if count else f'.Given("{word}", ColourOut({arg}))')
            continue
        if base_type(param) == 'WCHAR' and is_const(param) and count:
            ins.append(f'.Arg("{word}", TextOf({arg}{count}))')
        else:
            ins.append(f'.Arg("{word}", Describe({arg}{count}))')
        if word == 'filename':
            how = 'wrote' if WRITES_FILE.search(name) else 'read'
            (after if how == 'wrote' else before).append(f'call.Add(call.Copy({arg}, L"{how}"));')
        if is_pointer(param) and not is_const(param) and (count or base_type(param) not in ('BYTE', 'LPBYTE')):
            outs.append(f'.Given("{word}", DescribeOut({arg}{count}))')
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


def main(exports_file, hand_written_file, out_cpp, out_def, *headers):
    with open(exports_file) as f:
        exports = [line.strip() for line in f if line.strip() and not line.startswith('#')]
    with open(hand_written_file) as f:
        by_hand = set(HAND_WRITTEN.findall(f.read()))
    declared = declarations(headers)
    generated = [n for n in exports if n in declared and n not in by_hand]
    undeclared = [n for n in exports if n not in declared and n not in by_hand]
    parts = [f'// Written by trace/generate.py from {", ".join(h.rsplit("/", 1)[-1] for h in headers)}: '
             'not to be edited.',
             '#include "formats.h"', '', 'using namespace trace;', '']
    parts += [entry_point(n, *declared[n]) + '\n' for n in generated]
    parts.append(thunks(undeclared))
    parts.append('\n// Called by the entry points above: writes the line, and gives the library\'s entry point.\n'
                 'extern "C" __attribute__((used)) FARPROC WINAPI UndeclaredCall(int index)\n'
                 '{\n    return Undeclared(undeclaredNames[index]);\n}')
    with open(out_cpp, 'w') as f:
        f.write('\n'.join(parts) + '\n')
    with open(out_def, 'w') as f:
        f.write('; Written by trace/generate.py: every name that exports.txt lists, undecorated.\nEXPORTS\n')
        f.writelines(f'  {n}\n' for n in exports)


if __name__ == '__main__':
    sys.exit(main(*sys.argv[1:]))
