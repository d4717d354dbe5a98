"""One run of a GoogleTest program for all its cases, and each case's CTest
test answered from it. Under Wine, and most of all under qemu, starting a
test program costs far more than most of its cases do, so each program
starts once for all its cases rather than once a case.

  case_batch.py run FOLDER LIMIT -- COMMAND...
      Runs COMMAND (a test program, with its emulator) once. The program's
      own listener (tests/test_main.cpp) records each case's start and
      verdict, with its failure messages, in the file that TEST_CASE_RECORD
      names; this writes each case's answer into FOLDER as the case ends. A
      case still running after LIMIT seconds is failed and the program
      stopped: the cases it did not reach have no answer. So has every case
      when the program ends before its first. Fails itself only where the
      program's end is no case's doing (a crash after its last case, a fault
      outside any case), saying what it saw.

  case_batch.py answer FOLDER PROGRAM -- COMMAND... --gtest_filter=NAME ...
      CTest's emulator for the cases of PROGRAM: prints the case's record
      from the run and exits with its verdict, once; a case the run did not
      answer (or one not run since PROGRAM was built) runs alone, as
      COMMAND. Without --gtest_filter (GoogleTest's listing) it runs
      COMMAND, its output through files (a Wine server and services that the
      program started outlive it, and CTest would wait for them to let go
      of a pipe), and keeps the listing until PROGRAM changes.

A case that fails, hangs or crashes in the run is failed under its own name,
with its own messages; the cases after it run alone."""
import os
import sys

# The answer starts once for each case: it imports nothing more than it uses,
# and the run imports the rest.
MARKS = {'passed': '[       OK ]', 'failed': '[  FAILED  ]', 'skipped': '[  SKIPPED ]'}


def case_files(folder, name):
    base = os.path.join(folder, name.replace('%', '%25').replace('/', '%2F'))
    return base + '.out', base + '.verdict'


def write_case(folder, name, lines, verdict):
    out, verdict_file = case_files(folder, name)
    with open(out, 'w') as f:
        f.writelines(lines)
    with open(verdict_file + '.new', 'w') as f:
        f.write(verdict + '\n')
    os.replace(verdict_file + '.new', verdict_file)  # the verdict last: it says the output is whole


def unescape(text):
    return text.replace('\\\\', '\0').replace('\\n', '\n').replace('\0', '\\')


def run(folder, limit, command):
    import signal
    import subprocess
    import time

    def stop(process):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    record_path = os.path.join(folder, 'record.txt')
    open(record_path, 'w').close()
    log = open(os.path.join(folder, 'run.log'), 'wb')
    # Its own process group: a case's children go with it when it is stopped.
    # Its output goes to a file: nothing that outlives it holds a pipe of ours.
    process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               start_new_session=True, env=dict(os.environ, TEST_CASE_RECORD=record_path))
    record = open(record_path)
    case, case_lines = None, []
    counts = {'passed': 0, 'failed': 0, 'skipped': 0}
    since = time.monotonic()  # the start of the case, or of the wait for one
    stopped, outside, partial = False, [], ''
    while True:
        status = process.poll()
        chunk = record.read()
        partial += chunk
        *lines, partial = partial.split('\n')
        for line in lines:
            event, _, rest = line.partition(' ')
            if event == 'start':
                case, case_lines, since = rest, [f'[ RUN      ] {rest}\n'], time.monotonic()
            elif event in ('failure', 'skip') and case is not None:
                case_lines.append(unescape(rest) + '\n')
            elif event == 'end' and case is not None:
                verdict = rest.rsplit(' ', 1)[1]
                case_lines.append(f'{MARKS[verdict]} {case}\n')
                write_case(folder, case, case_lines, verdict)
                counts[verdict] += 1
                case, since = None, time.monotonic()
        if status is not None and not chunk:
            break
        if time.monotonic() - since > limit:
            stop(process)
            stopped = True
            note = f'case_batch: not done within {limit} s: the program was stopped'
            if case:
                case_lines.append(f'{note}, and the cases after this one run alone\n')
                write_case(folder, case, case_lines, 'failed')
                counts['failed'] += 1
                case = None
            else:
                outside.append(note + '\n')
            break
        if status is None and not chunk:
            time.sleep(0.05)
    status = process.wait()
    log.close()
    if case is not None:
        # The program ended inside this case: it crashed, or ended itself.
        case_lines.append(f'case_batch: the program ended with exit status {status} during this case; '
                          'the cases after it run alone\n')
        write_case(folder, case, case_lines, 'failed')
        counts['failed'] += 1
    print(f'case_batch: {" ".join(command)}\n'
          f'case_batch: {counts["passed"]} passed, {counts["failed"]} failed, {counts["skipped"]} skipped; '
          f'exit status {status}{" (stopped)" if stopped else ""}; the whole output is in {log.name}')
    # A failed case explains a failing status; nothing else does.
    if (status != 0) == (counts['failed'] > 0):
        return 0
    with open(log.name, 'rb') as f:
        printed = f.read().decode(errors='replace')
    sys.stdout.write('case_batch: the program ended so, and no case explains it; what it printed:\n'
                     + printed + ''.join(outside))
    return 1


def servers_marked(mark):
    """The Wine servers whose environment holds MARK."""
    found = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/comm') as f:
                if not f.read().startswith('wineserver'):
                    continue
            with open(f'/proc/{pid}/environ', 'rb') as f:
                if mark in f.read().split(b'\0'):
                    found.append(pid)
        except OSError:
            pass
    return found


def listing(folder, program, command):
    """GoogleTest's listing of PROGRAM, kept beside FOLDER until PROGRAM changes:
    CTest asks for it whenever the tests' files are written again (each
    configure), and each listing would start Wine."""
    import subprocess
    import tempfile
    import time
    kept = folder + '.listing'
    try:
        if os.path.getmtime(kept) >= os.path.getmtime(program):
            with open(kept, 'rb') as f:
                sys.stdout.buffer.write(f.read())
            return 0
    except OSError:
        pass
    # A server that the listing started ends a few seconds after it, and the
    # next listing in the prefix could connect just as it goes; so the
    # listing's own server (its environment carries the mark) is waited for.
    # Wine's services go with it; whatever else the program left is not.
    token = f'{os.getpid()}.{time.time()}'
    mark = f'CASE_BATCH_LISTING={token}'.encode()
    env = dict(os.environ, CASE_BATCH_LISTING=token)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.call(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        out.seek(0)
        printed = out.read()
        err.seek(0)
        sys.stderr.buffer.write(err.read())
    sys.stdout.buffer.write(printed)
    waited = time.monotonic()
    while servers_marked(mark) and time.monotonic() - waited < 30:
        time.sleep(0.1)
    if status == 0:
        with open(kept + '.new', 'wb') as f:
            f.write(printed)
        os.replace(kept + '.new', kept)
    return status


def answer(folder, program, command):
    named = [arg for arg in command if arg.startswith('--gtest_filter=')]
    if not named:
        return listing(folder, program, command)
    name = named[0][len('--gtest_filter='):]
    out, verdict_file = case_files(folder, name)
    try:
        fresh = os.path.getmtime(verdict_file) >= os.path.getmtime(program)
        with open(verdict_file) as f:
            verdict = f.read().strip()
        with open(out, 'rb') as f:
            output = f.read()
    except OSError:
        fresh = False
    if not fresh:
        os.execvp(command[0], command)
    # Used once: a later CTest run without the program's run does not see it.
    os.remove(verdict_file)
    os.remove(out)
    sys.stdout.buffer.write(f'case_batch: from the one run of {os.path.basename(program)} for all its cases '
                            f'(its whole output: {os.path.join(folder, "run.log")})\n'.encode() + output)
    return 1 if verdict == 'failed' else 0


def main(argv):
    split = argv.index('--')
    mode, args, command = argv[1], argv[2:split], argv[split + 1:]
    if mode == 'run':
        return run(args[0], float(args[1]), command)
    return answer(args[0], args[1], command)


if __name__ == '__main__':
    sys.exit(main(sys.argv))
