#!/usr/bin/env python3
"""Generates the Java class bindings from the member table (members.txt).

Usage: xnbgen.py members.txt xnb_classes.h xnb_classes.cpp

For every class: a record holding the class (a global reference, NULL while
unbound) and one id per member, its loader XNB_loadClass__XNBC_<class>, and
for every member the call functions of its families. The runtime under them
(lookups, exception checks, strings) is xnb_runtime.cpp.
"""

import re
import sys

PRIMITIVES = {
    'Z': ('jboolean', 'Boolean'),
    'B': ('jbyte', 'Byte'),
    'C': ('jchar', 'Char'),
    'S': ('jshort', 'Short'),
    'I': ('jint', 'Int'),
    'J': ('jlong', 'Long'),
    'F': ('jfloat', 'Float'),
    'D': ('jdouble', 'Double'),
    'V': ('void', 'Void'),
}
STRING = 'Ljava/lang/String;'
KINDS = ('ctor', 'method', 'static', 'field', 'sfield')
FAMILIES = ('base', 'G', 'B', 'S')


class TableError(Exception):
    pass


class JType:
    """One JNI type: its C type, the JNI call-family name, and whether it is
    a reference (and a String)."""

    def __init__(self, sig):
        self.sig = sig
        if sig in PRIMITIVES:
            self.ctype, self.call = PRIMITIVES[sig]
            self.is_ref = False
        else:
            self.call = 'Object'
            self.is_ref = True
            if sig == STRING:
                self.ctype = 'jstring'
            elif sig == '[B':
                self.ctype = 'jbyteArray'
            else:
                self.ctype = 'jobject'
        self.is_string = sig == STRING
        self.is_void = sig == 'V'


def split_types(text, where):
    types = []
    i = 0
    while i < len(text):
        j = i
        while text[j] == '[':
            j += 1
        if text[j] == 'L':
            end = text.find(';', j)
            if end < 0:
                raise TableError(f'{where}: unterminated class in signature')
            j = end
        elif text[j] not in PRIMITIVES or text[j] == 'V' and j > i:
            raise TableError(f'{where}: bad type {text[j]!r} in signature')
        types.append(JType(text[i:j + 1]))
        i = j + 1
    return types


class Member:
    def __init__(self, cls, fields, where):
        if len(fields) < 3:
            raise TableError(f'{where}: member needs a name, a signature and a kind')
        self.cls = cls
        self.name, self.sig, self.kind = fields[0], fields[1], fields[2]
        if self.kind not in KINDS:
            raise TableError(f'{where}: unknown kind {self.kind}')
        self.families = set()
        self.above = None
        for word in fields[3:]:
            if word.startswith('above='):
                self.above = int(word[6:])
            elif word in FAMILIES:
                self.families.add(word)
            else:
                raise TableError(f'{where}: unknown word {word}')
        if self.is_field:
            self.type = JType(self.sig)
            if self.families:
                raise TableError(f'{where}: fields have get and set only')
            self.slot = 'field_' + self.name
            self.cname = f'{cls.cname}__{self.name}'
            return
        m = re.fullmatch(r'\((.*)\)(.+)', self.sig)
        if not m:
            raise TableError(f'{where}: bad method signature')
        self.params = split_types(m.group(1), where)
        (self.result,) = split_types(m.group(2), where)
        if self.kind == 'ctor':
            if self.name != '<init>' or not self.result.is_void:
                raise TableError(f'{where}: a constructor is "<init>" returning V')
            self.result = JType('Lobject;')
            self.cname = f'{cls.cname}__{cls.simple_name}'
            self.slot = 'constructor_' + cls.simple_name
        else:
            self.cname = f'{cls.cname}__{self.name}'
            self.slot = 'method_' + self.name
        if 'base' not in self.families:
            raise TableError(f'{where}: every method has the base family')
        if 'G' in self.families and not self.result.is_ref:
            raise TableError(f'{where}: G needs an object result')
        if 'B' in self.families and not self.result.is_string:
            raise TableError(f'{where}: B needs a String result')
        if 'S' in self.families and not any(p.is_string for p in self.params):
            raise TableError(f'{where}: S needs a String parameter')

    @property
    def is_field(self):
        return self.kind in ('field', 'sfield')

    @property
    def is_static(self):
        return self.kind in ('static', 'sfield', 'ctor')

    def lookup(self):
        return {
            'ctor': 'XNB_GetMethodID__catchAll',
            'method': 'XNB_GetMethodID__catchAll',
            'static': 'XNB_GetStaticMethodID__catchAll',
            'field': 'XNB_GetFieldID__catchAll',
            'sfield': 'XNB_GetStaticFieldID__catchAll',
        }[self.kind]

    def id_type(self):
        return 'jfieldID' if self.is_field else 'jmethodID'


class JClass:
    def __init__(self, fields, where):
        self.name = fields[0]
        self.api = None
        self.nested = None
        for word in fields[1:]:
            if word.startswith('api='):
                self.api = int(word[4:])
            elif word.startswith('nested='):
                self.nested = word[7:]
            else:
                raise TableError(f'{where}: unknown word {word}')
        self.path = self.name.replace('.', '/')
        self.cname = self.name.replace('.', '_').replace('$', '__')
        self.simple_name = re.split(r'[.$]', self.name)[-1]
        self.record = f'class_XNBC_{self.cname}'
        self.members = []


def parse(path):
    classes = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            where = f'{path}:{number}'
            text = line.split('#', 1)[0].rstrip()
            if not text:
                continue
            fields = text.split()
            if not line[0].isspace():
                if fields[0] != 'class' or len(fields) < 2:
                    raise TableError(f'{where}: expected "class <name>"')
                classes.append(JClass(fields[1:], where))
            elif not classes:
                raise TableError(f'{where}: member before any class')
            else:
                classes[-1].members.append(Member(classes[-1], fields, where))
    names = {c.name for c in classes}
    for c in classes:
        if c.nested and c.nested not in names:
            raise TableError(f'{path}: {c.name}: nested class {c.nested} is not in the table')
    return classes


class Function:
    """One call function: its declaration and its body."""

    def __init__(self, result, name, params, body):
        self.result = result
        self.name = name
        self.params = params
        self.body = body

    def prototype(self):
        sep = '' if self.result.endswith('*') else ' '
        return f'{self.result}{sep}{self.name}({", ".join(self.params)})'


def receiver(m):
    return [] if m.is_static else ['jobject thiz']


def call_args(m, names):
    head = ['' if m.is_static else 'thiz']
    return ', '.join([a for a in head if a] + names)


def jni_call(m, args):
    record = m.cls.record
    if m.kind == 'ctor':
        return f'env->NewObject({record}.id, {record}.{m.slot}{args})'
    if m.kind == 'static':
        return f'env->CallStatic{m.result.call}Method({record}.id, {record}.{m.slot}{args})'
    return f'env->Call{m.result.call}Method(thiz, {record}.{m.slot}{args})'


def zero(t):
    return 'NULL' if t.is_ref else '0'


def method_functions(m):
    """Every call function of one method or constructor, in family order."""
    out = []
    names = [f'arg{i}' for i in range(len(m.params))]
    params = ['JNIEnv *env'] + receiver(m) + [f'{p.ctype} {n}' for p, n in zip(m.params, names)]
    pass_args = call_args(m, names)
    jargs = ''.join(f', {n}' for n in names)
    r = m.result
    rtype = r.ctype
    cast = f'({rtype})' if r.is_ref and rtype != 'jobject' else ''
    base = f'XNBC_{m.cname}'
    plain_call = f'{base}(env{", " if pass_args else ""}{pass_args})'

    def call_of(name, extra=''):
        return f'{name}(env{", " if pass_args else ""}{pass_args}{extra})'

    # plain
    if r.is_void:
        out.append(Function('void', base, params, [f'{jni_call(m, jargs)};']))
    else:
        out.append(Function(rtype, base, params, [f'return {cast}{jni_call(m, jargs)};']))
    # __catchAll
    if r.is_void:
        out.append(Function('int', base + '__catchAll', params, [
            f'{plain_call};',
            'return XNB_ExceptionCheck__catchAll(env) ? 1 : 0;']))
    else:
        out.append(Function(rtype, base + '__catchAll', params, [
            f'{rtype} ret = {plain_call};',
            'if (XNB_ExceptionCheck__catchAll(env))',
            f'    return {zero(r)};',
            'return ret;']))
    if 'G' in m.families:
        out.append(as_global(rtype, base + '__asGlobalRef__catchAll', params,
                             call_of(base + '__catchAll')))
    if 'B' in m.families:
        bparams = params + ['char *out_buf', 'int out_len']
        out.append(as_cbuffer(base + '__asCBuffer', bparams, call_of(base), 'throwAny'))
        out.append(as_cbuffer(base + '__asCBuffer__catchAll', bparams,
                              call_of(base + '__catchAll'), 'catchAll'))
    if 'S' in m.families:
        out.extend(with_cstring_functions(m, names, base))
    return out


def as_global(rtype, name, params, inner):
    return Function(rtype, name, params, [
        f'{rtype} local = {inner};',
        'if (XNB_ExceptionCheck__catchAll(env) || !local) {',
        '    XNB_DeleteLocalRef(env, local);',
        '    return NULL;',
        '}',
        f'{rtype} global = ({rtype})XNB_NewGlobalRef__catchAll(env, local);',
        'XNB_DeleteLocalRef(env, local);',
        'return global;'])


def as_cbuffer(name, params, inner, check):
    return Function('const char *', name, params, [
        '// Nothing is called for a buffer that could not even hold its terminator.',
        'if (!out_buf || out_len <= 0)',
        '    return NULL;',
        f'return xnb_copy_string(env, {inner}, out_buf, out_len, XNB_ExceptionCheck__{check});'])


def with_cstring_functions(m, names, base):
    out = []
    r = m.result
    rtype = r.ctype
    cparams = ['JNIEnv *env'] + receiver(m)
    for p, n in zip(m.params, names):
        cparams.append(f'const char *{n}_cstr' if p.is_string else f'{p.ctype} {n}')
    cargs = call_args(m, [f'{n}_cstr' if p.is_string else n for p, n in zip(m.params, names)])
    jargs = call_args(m, [f'{n}.ref' if p.is_string else n for p, n in zip(m.params, names)])

    def variant(name, inner, check):
        lines = []
        # A void __catchAll reports failure (a caught exception, a String that
        # could not be made) as 1; every other variant fails with 0 or NULL.
        if r.is_void:
            fail, result = ('return 1;', 'int') if check == 'catchAll' else ('return;', 'void')
        else:
            fail, result = f'return {zero(r)};', rtype
        for p, n in zip(m.params, names):
            if p.is_string:
                lines += [f'XnbLocalString {n}(env, {n}_cstr);',
                          f'if (XNB_ExceptionCheck__{check}(env) || !{n}.ref)',
                          f'    {fail}']
        call = f'{inner}(env, {jargs})'
        if r.is_void and check == 'catchAll':
            lines.append(f'return {call};')
        elif r.is_void:
            lines += [f'{call};', f'XNB_ExceptionCheck__{check}(env);']
        else:
            lines += [f'{rtype} ret = {call};',
                      f'if (XNB_ExceptionCheck__{check}(env)) {{']
            if r.is_ref:
                lines.append('    XNB_DeleteLocalRef(env, ret);')
            lines += [f'    return {zero(r)};', '}', 'return ret;']
        return Function(result, name, cparams, lines)

    def call_s(name, extra=''):
        return f'{name}(env, {cargs}{extra})'

    out.append(variant(base + '__withCString', base, 'throwAny'))
    out.append(variant(base + '__withCString__catchAll', base + '__catchAll', 'catchAll'))
    if 'G' in m.families:
        out.append(as_global(rtype, base + '__withCString__asGlobalRef__catchAll', cparams,
                             call_s(base + '__withCString__catchAll')))
    if 'B' in m.families:
        bparams = cparams + ['char *out_buf', 'int out_len']
        out.append(as_cbuffer(base + '__withCString__asCBuffer', bparams,
                              call_s(base + '__withCString'), 'throwAny'))
        out.append(as_cbuffer(base + '__withCString__asCBuffer__catchAll', bparams,
                              call_s(base + '__withCString__catchAll'), 'catchAll'))
    return out


def field_functions(m):
    t = m.type
    record = m.cls.record
    static = 'Static' if m.is_static else ''
    target = f'{record}.id' if m.is_static else 'thiz'
    params = ['JNIEnv *env'] + receiver(m)
    pass_args = '' if m.is_static else ', thiz'
    base = f'XNBC_{m.cname}'
    cast = f'({t.ctype})' if t.is_ref and t.ctype != 'jobject' else ''
    return [
        Function(t.ctype, base + '__get', params,
                 [f'return {cast}env->Get{static}{t.call}Field({target}, {record}.{m.slot});']),
        Function(t.ctype, base + '__get__catchAll', params, [
            f'{t.ctype} ret = {base}__get(env{pass_args});',
            'if (XNB_ExceptionCheck__catchAll(env))',
            f'    return {zero(t)};',
            'return ret;']),
        Function('void', base + '__set', params + [f'{t.ctype} value'],
                 [f'env->Set{static}{t.call}Field({target}, {record}.{m.slot}, value);']),
        Function('int', base + '__set__catchAll', params + [f'{t.ctype} value'], [
            f'{base}__set(env{pass_args}, value);',
            'return XNB_ExceptionCheck__catchAll(env) ? 1 : 0;']),
    ]


def functions_of(m):
    return field_functions(m) if m.is_field else method_functions(m)


def loader(c, by_name):
    name = f'XNB_loadClass__XNBC_{c.cname}'
    lines = [f'int {name}(JNIEnv *env)', '{',
             f'    if ({c.record}.id)', '        return 0;']
    if c.api is not None:
        lines += ['    int api_level = XNB_GetSystemAndroidApiLevel(env);',
                  f'    if (api_level < {c.api}) {{',
                  f'        xnb_log_skipped("{c.name}", api_level);',
                  '        return 0;', '    }']
    lines += [f'    jclass clazz = XNB_FindClass__asGlobalRef__catchAll(env, "{c.path}");',
              '    if (!clazz)', '        return -1;']
    if c.nested:
        inner = by_name[c.nested]
        lines += [f'    if (int ret = XNB_loadClass__XNBC_{inner.cname}(env)) {{',
                  '        XNB_DeleteGlobalRef(env, clazz);', '        return ret;', '    }']
    # The record takes the class only once every member is bound: a class
    # that failed is loaded afresh by the next call, never half bound.
    lines.append(f'    struct XNBC_{c.cname}_record record = {{}};')
    gated = None
    for m in c.members:
        indent = '    '
        if m.above is not None:
            if gated != m.above:
                if gated is not None:
                    lines.append('    }')
                lines.append(f'    if (XNB_GetSystemAndroidApiLevel(env) > {m.above}) {{')
                gated = m.above
            indent = '        '
        elif gated is not None:
            lines.append('    }')
            gated = None
        lines += [f'{indent}record.{m.slot} = {m.lookup()}(env, clazz, "{m.name}", "{m.sig}");',
                  f'{indent}if (!record.{m.slot})',
                  f'{indent}    return xnb_load_failed(env, clazz);']
    if gated is not None:
        lines.append('    }')
    lines += ['    record.id = clazz;', f'    {c.record} = record;']
    if c.nested and not c.members:
        # A class bound only for its nested class: the nested loader said OK.
        lines.append('    return 0;')
    else:
        lines += [f'    xnb_log_loaded("{c.name}");', '    return 0;']
    lines.append('}')
    return name, lines


def generate(classes, header_path, source_path):
    by_name = {c.name: c for c in classes}
    h = ['/* Generated by xnbgen.py from members.txt: do not edit. */',
         '#ifndef KX_XNB_CLASSES_H', '#define KX_XNB_CLASSES_H', '',
         '#include <jni.h>', '', '#ifdef __cplusplus', 'extern "C" {', '#endif', '']
    s = ['/* Generated by xnbgen.py from members.txt: do not edit. */',
         '#include "platform-android/javabind/xnb.h"',
         '#include "platform-android/javabind/xnb_internal.h"', '',
         'extern "C" {', '']
    for c in classes:
        h.append(f'/* {c.name} */')
        h.append(f'int XNB_loadClass__XNBC_{c.cname}(JNIEnv *env);')
        s.append(f'/* {c.name}: bound when id is set; written only by its loader. */')
        s.append(f'struct XNBC_{c.cname}_record {{')
        s.append('    jclass id;')
        for m in c.members:
            s.append(f'    {m.id_type()} {m.slot};')
        s.append('};')
        s.append(f'static struct XNBC_{c.cname}_record {c.record};')
        s.append('')
        for m in c.members:
            for fn in functions_of(m):
                h.append(fn.prototype() + ';')
                s.append(fn.prototype())
                s.append('{')
                s.extend('    ' + line for line in fn.body)
                s.append('}')
                s.append('')
        _, lines = loader(c, by_name)
        s.extend(lines)
        s.append('')
        h.append('')
    h += ['#ifdef __cplusplus', '}', '#endif', '', '#endif', '']
    s += ['}  // extern "C"', '']
    for path, lines in ((header_path, h), (source_path, s)):
        with open(path, 'w') as f:
            f.write('\n'.join(lines))


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    try:
        classes = parse(argv[1])
    except TableError as e:
        sys.stderr.write(f'xnbgen: {e}\n')
        return 1
    generate(classes, argv[2], argv[3])
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
