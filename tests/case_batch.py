"""One run of a GoogleTest program for all its cases, and each case's CTest
test answered from it. Under Wine, and most of all under qemu, starting a
test program costs far more than most of its cases do, so each program
starts once for all its cases rather than once a case.

  case_batch.py run FOLDER LIMIT -- COMMAND...
      Runs COMMAND (a test program, with its emulator) once, and writes each
      case's output and verdict into FOLDER as the case ends. A case still
      running after LIMIT seconds is failed and the program stopped: the
      cases it did not reach have no answer. So has every case when the
      program ends before its first. Fails itself only where the program's
      end is no case's doing (a crash after its last case, a fault outside
      any case), saying what it saw.

  case_batch.py answer FOLDER -- COMMAND... --gtest_filter=NAME ...
      CTest's emulator for the program's cases: prints the case's output from
      the run and exits with its verdict, once; a case the run did not
      answer (or one not run since the program was built) runs alone, as
      COMMAND. Without --gtest_filter (GoogleTest's listing) it only runs
      COMMAND.

A case that fails, hangs or crashes in the run is failed under its own name,
with its own output; the cases after it run alone."""
import os
import sys

# The answer starts once for each case: it imports nothing more than it uses,
# and the run imports the rest.
START = rb'^\[ RUN      \] (\S+)'
END = rb'^\[ +(OK|FAILED|SKIPPED) +\] (\S+?),? '
VERDICTS = {b'OK': 'passed', b'FAILED': 'failed', b'SKIPPED': 'skipped'}


def case_files(folder, name):
    base = os.path.join(folder, name.replace('%', '%25').replace('/', '%2F'))
    return base + '.out', base + '.verdict'


def write_case(folder, name, lines, verdict):
    out, verdict_file = case_files(folder, name)
    with open(out, 'wb') as f:
        f.writelines(lines)
    with open(verdict_file + '.new', 'w') as f:
        f.write(verdict + '\n')
    os.replace(verdict_file + '.new', verdict_file)  # the verdict last: it says the output is whole


def run(folder, limit, command):
    import queue
    import re
    import signal
    import subprocess
    import threading
    import time

    def stop(process):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    start, end = re.compile(START), re.compile(END)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    log = open(os.path.join(folder, 'run.log'), 'wb')
    # Its own process group: a case's children go with it when it is stopped.
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    lines = queue.Queue()

    def read():
        for line in process.stdout:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    case, case_lines, outside = None, [], []
    counts = {'passed': 0, 'failed': 0, 'skipped': 0}
    since = time.monotonic()  # the start of the case, or of the wait for one
    stopped = False
    while True:
        try:
            line = lines.get(timeout=max(0.0, since + limit - time.monotonic()))
        except queue.Empty:
            stop(process)
            stopped = True
            note = f'case_batch: not done within {limit} s: the program was stopped'
            if case:
                case_lines.append(f'{note}, and the cases after this one run alone\n'.encode())
                write_case(folder, case, case_lines, 'failed')
                counts['failed'] += 1
                case = None
            else:
                outside.append((note + '\n').encode())
            break
        if line is None:
            break
        log.write(line)
        log.flush()
        started, ended = start.match(line), end.match(line)
        if case is None and started:
            case, case_lines, since = started.group(1).decode(), [line], time.monotonic()
        elif case is not None and ended and ended.group(2).decode() == case:
            case_lines.append(line)
            verdict = VERDICTS[ended.group(1)]
            write_case(folder, case, case_lines, verdict)
            counts[verdict] += 1
            case, since = None, time.monotonic()
        elif case is not None:
            case_lines.append(line)
        else:
            outside.append(line)
    status = process.wait()
    if case is not None:
        # The program ended inside this case: it crashed, or ended itself.
        case_lines.append(f'case_batch: the program ended with exit status {status} during this case; '
                          'the cases after it run alone\n'.encode())
        write_case(folder, case, case_lines, 'failed')
        counts['failed'] += 1
    print(f'case_batch: {" ".join(command)}\n'
          f'case_batch: {counts["passed"]} passed, {counts["failed"]} failed, {counts["skipped"]} skipped; '
          f'exit status {status}{" (stopped)" if stopped else ""}; the whole output is in {log.name}')
    # A failed case explains a failing status; nothing else does.
    if (status != 0) == (counts['failed'] > 0):
        return 0
    sys.stdout.write('case_batch: the program ended so, and no case explains it; what it printed outside '
                     'its cases:\n' + b''.join(outside).decode(errors='replace'))
    return 1


def answer(folder, command):
    named = [i for i, arg in enumerate(command) if arg.startswith('--gtest_filter=')]
    if not named:
        os.execvp(command[0], command)
    name = command[named[0]][len('--gtest_filter='):]
    program = command[named[0] - 1]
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
                            f'({os.path.join(folder, "run.log")})\n'.encode() + output)
    return 1 if verdict == 'failed' else 0


def main(argv):
    split = argv.index('--')
    mode, args, command = argv[1], argv[2:split], argv[split + 1:]
    if mode == 'run':
        return run(args[0], float(args[1]), command)
    return answer(args[0], command)


if __name__ == '__main__':
    sys.exit(main(sys.argv))
