"""What the commands share in reading their arguments: an argument that is not what a command
takes gets one line on standard error, naming it, and exit status 2."""
import argparse
import os


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f'{self.prog}: {message} (see --help)\n')


def described(path):
    return 'a folder' if os.path.isdir(path) else 'not a file' if os.path.exists(path) else 'no such file'


def folder(path):
    if not os.path.isdir(path):
        raise argparse.ArgumentTypeError(f'{path}: ' + ('not a folder' if os.path.exists(path) else 'no such folder'))
    return path


def readable_file(path):
    if not os.path.isfile(path):
        raise argparse.ArgumentTypeError(f'{path}: {described(path)}')
    return path


def picture(path):
    """A file Pillow decodes: the test bitmap every copy is compared with."""
    from PIL import Image
    readable_file(path)
    try:
        with Image.open(path) as image:
            image.load()
    except Exception:
        raise argparse.ArgumentTypeError(f'{path}: not a picture Pillow decodes') from None
    return path


def output_file(path):
    """Where a file will be written: not a folder, in a folder that is there."""
    if os.path.isdir(path):
        raise argparse.ArgumentTypeError(f'{path}: a folder')
    if not os.path.isdir(os.path.dirname(path) or '.'):
        raise argparse.ArgumentTypeError(f'{path}: no such folder to write it in')
    return path
